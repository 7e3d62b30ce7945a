#pragma once
// Building debug texts in one shape everywhere: records as `Name { a: 1, b: 2 }`, tuples as
// `Name(x)`, lists as `[x, y]`, maps as `{k: v}`, optionals as `Some(x)` / `None`, strings quoted.
//
// Each builder has a plain and an alternate (pretty) form. The alternate form puts every field or
// element on a line of its own, indented by four blanks and followed by a comma, with the closing
// bracket on its own line; a nested value that spans several lines is indented along with it:
//
//   Name {
//       a: 1,
//       inner: Inner {
//           b: 2,
//       },
//   }
//
// Values are handed in as their debug texts already (built in the same form, plain or alternate).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name, bool alternate = false);
  // Appends a field; `value` is the field's debug text.
  DebugStruct& field(std::string_view name, std::string_view value);
  // "Name { a: 1 }", "Name" without fields; alternate as above.
  std::string finish() const;
  // Like finish() with a closing "..", for records that leave fields out: "Name { a: 1, .. }".
  std::string finish_non_exhaustive() const;

 private:
  std::string name_;
  bool alternate_;
  std::string body_;
  bool any_ = false;
};

class DebugTuple {
 public:
  explicit DebugTuple(std::string_view name, bool alternate = false);
  DebugTuple& field(std::string_view value);
  // "Name(a, b)", "Name" without fields.
  std::string finish() const;

 private:
  std::string name_;
  bool alternate_;
  std::string body_;
  bool any_ = false;
};

// "[a, b]"; with `open`/`close` other brackets ("{", "}" for sets).
class DebugList {
 public:
  explicit DebugList(bool alternate = false, char open = '[', char close = ']');
  DebugList& entry(std::string_view value);
  std::string finish() const;

 private:
  bool alternate_;
  char open_;
  char close_;
  std::string body_;
  bool any_ = false;
};

// "{k: v, k2: v2}".
class DebugMap {
 public:
  explicit DebugMap(bool alternate = false);
  DebugMap& entry(std::string_view key, std::string_view value);
  std::string finish() const;

 private:
  bool alternate_;
  std::string body_;
  bool any_ = false;
};

// "Some(x)" (alternate: "Some(\n    x,\n)") or "None".
std::string debug_option(const std::optional<std::string>& value, bool alternate = false);
// The text in double quotes, with \" \\ \n \r \t and \u{..} for other control characters.
std::string debug_str(std::string_view text);
// A duration in the largest unit that leaves a whole part (s, ms, µs, ns), with the fraction
// written only as far as it is not zero: "1.5s", "10ms", "250µs", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);
// `text` with four blanks after every line feed (for nesting a multi-line value).
std::string indent_lines(std::string_view text);

}  // namespace platform::text

/*
 * Builds debug texts by appending finished elements to a body string and adding the name and
 * brackets only at the end. The builders share append(), which decides separators and indentation,
 * and each keeps an any_ flag that tells its finish method whether the body is empty. Finishing
 * only reads the state, so a builder can take more elements afterwards. Nesting works by passing
 * one builder's finished text as a value to another, where indent_lines shifts its inner lines.
 */
#include "platform/text/debug_text.h"

#include <cstdio>

namespace platform::text {

std::string indent_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // The blanks follow the line feed, so the first line is left to the caller; append() has
    // already indented it.
    if (c == '\n') out += "    ";
  }
  return out;
}

namespace {

// Appends one element: plain ", x" after the first; alternate "\n    x,".
void append(std::string& body, bool& any, bool alternate, std::string_view element) {
  // Each alternate element brings its own line feed and comma, so it needs no separator from its
  // neighbours. An inner line already indented by four blanks ends up with eight.
  if (alternate) {
    body += "\n    ";
    body += indent_lines(element);
    body += ',';
  } else {
    if (any) body += ", ";
    body += element;
  }
  any = true;
}

}  // namespace

DebugStruct::DebugStruct(std::string_view name, bool alternate) : name_(name), alternate_(alternate) {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
  std::string element(name);
  element += ": ";
  element += value;
  append(body_, any_, alternate_, element);
  return *this;
}

std::string DebugStruct::finish() const {
  if (!any_) return name_;
  // The body starts with a line feed here, hence no blank after the brace as in the plain form.
  if (alternate_) return name_ + " {" + body_ + "\n}";
  return name_ + " { " + body_ + " }";
}

std::string DebugStruct::finish_non_exhaustive() const {
  // Tested before any_, unlike in finish(): without fields the alternate form still puts the dots
  // on their own line.
  if (alternate_) return name_ + " {" + body_ + "\n    ..\n}";
  if (!any_) return name_ + " { .. }";
  return name_ + " { " + body_ + ", .. }";
}

DebugTuple::DebugTuple(std::string_view name, bool alternate) : name_(name), alternate_(alternate) {}

DebugTuple& DebugTuple::field(std::string_view value) {
  append(body_, any_, alternate_, value);
  return *this;
}

std::string DebugTuple::finish() const {
  if (!any_) return name_;
  if (alternate_) return name_ + "(" + body_ + "\n)";
  return name_ + "(" + body_ + ")";
}

DebugList::DebugList(bool alternate, char open, char close) : alternate_(alternate), open_(open), close_(close) {}

DebugList& DebugList::entry(std::string_view value) {
  append(body_, any_, alternate_, value);
  return *this;
}

std::string DebugList::finish() const {
  std::string out(1, open_);
  out += body_;
  // An empty list stays "[]" in both forms.
  if (alternate_ && any_) out += '\n';
  out += close_;
  return out;
}

DebugMap::DebugMap(bool alternate) : alternate_(alternate) {}

DebugMap& DebugMap::entry(std::string_view key, std::string_view value) {
  std::string element(key);
  element += ": ";
  element += value;
  append(body_, any_, alternate_, element);
  return *this;
}

std::string DebugMap::finish() const {
  if (alternate_ && any_) return "{" + body_ + "\n}";
  return "{" + body_ + "}";
}

std::string debug_option(const std::optional<std::string>& value, bool alternate) {
  if (!value) return "None";
  return DebugTuple("Some", alternate).field(*value).finish();
}

std::string debug_duration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating the smallest count directly would overflow, so one is added first and given back in
  // unsigned arithmetic: -5 becomes -(-4) + 1 = 5.
  const std::uint64_t ns = negative ? static_cast<std::uint64_t>(-(d.count() + 1)) + 1 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    const char* name;
    int digits;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\xc2\xb5s", 3}, {1, "ns", 0}};
  std::string out = negative ? "-" : "";
  for (const Unit& u : kUnits) {
    // Units run from large to small and the first that fits is used. Size 1 is never skipped, so
    // zero ends as "0ns".
    if (ns < u.size && u.size != 1) continue;
    out += std::to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Leading zeros carry the place value: 1,050,000,000 ns leaves 50000000, padded to nine
      // digits as 050000000, then trimmed to 05, giving "1.05s". The remainder is below the unit
      // size, so it never has more than u.digits digits and the subtraction cannot wrap.
      f.insert(0, static_cast<std::size_t>(u.digits) - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    out += u.name;
    return out;
  }
  return out;
}

std::string debug_str(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes of 0x80 and above don't compare as negative and get escaped; non-ASCII
  // text passes through.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::text

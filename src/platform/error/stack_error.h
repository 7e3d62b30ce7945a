#pragma once
// The error conventions of the connectivity layer and the layers below it, built once for all their
// error types.
//
// Every error of the endpoint side names its type and variant (a record: its type alone), keeps its
// fields in debug form and `meta`, the place where it was made (recorded only when location capture
// is on, platform/error/location_capture.h). Four renderings:
//
//   Display             the error's own message: `message()`.
//   alternate display   the message, then each source's message after ": " (transparent levels too).
//   report (plain Debug) the first message that is not transparent, then when there are sources the
//                       line "Caused by:" and each non-transparent source's message on a line of
//                       its own, indented by four blanks; every line but the first is followed by
//                       " (file:line:column)" when that error's place was recorded.
//   alternate Debug     "Variant { field: value, source: <its alternate Debug>, meta: .. }": the
//                       fields in order, `meta` last ("None" or "Some(file:line:column)"); an error
//                       outside the family prints as Error { message: "..", meta: .. }.
//
// A variant whose message is only "Type::Variant" is transparent: reports show its source instead.

#include <cstdint>
#include <string>
#include <utility>
#if !defined(__clang__)
#include <source_location>
#endif
#include <vector>

#include "platform/error/error.h"
#include "platform/error/location_capture.h"

namespace platform::error {

// Where an error of the family was made, with the column (clang's builtin; g++ has none, so there
// std::source_location gives it).
struct ErrorLocation {
  const char* file = "";
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static constexpr ErrorLocation current(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
#if defined(__clang__)
                                         std::uint32_t column = __builtin_COLUMN()
#else
                                         std::uint32_t column = std::source_location::current().column()
#endif
                                             ) noexcept {
    return ErrorLocation{file, line, column};
  }
};

class StackError : public Error {
 public:
  // `variant` is "" for a record. The place is kept only when capture is on.
  StackError(std::string type, std::string variant, std::string message, ErrorLocation where)
      : Error(std::move(message), captured(Location{where.file, where.line, ""})),
        type_(std::move(type)),
        variant_(std::move(variant)),
        column_(location_capture_on() ? where.column : 0) {}

  // "file:line:column" when the place was recorded, else "".
  std::string meta_text() const;

  const std::string& type_name() const noexcept { return type_; }
  const std::string& variant_name() const noexcept { return variant_; }
  // The fields other than `source` and `meta`, in order, each in its debug form.
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }

 protected:
  void add_field(std::string name, std::string debug_value) { fields_.emplace_back(std::move(name), std::move(debug_value)); }

 private:
  std::string type_;
  std::string variant_;
  std::vector<std::pair<std::string, std::string>> fields_;
  std::uint32_t column_ = 0;
};

// An error of the family whose variety callers test through `kind()`.
template <class Kind>
class KindedStackError : public StackError {
 public:
  Kind kind() const noexcept { return kind_; }

 protected:
  KindedStackError(Kind kind, std::string type, std::string variant, std::string message, ErrorLocation where)
      : StackError(std::move(type), std::move(variant), std::move(message), where), kind_(kind) {}

 private:
  Kind kind_;
};

std::string alternate_display(const Error& e);
std::string error_report(const Error& e);
std::string alternate_debug(const Error& e);

}  // namespace platform::error

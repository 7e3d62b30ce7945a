#pragma once
// The log filter: which events are shown, from a list of directives.
//
// Syntax (whole value parsed strictly; any bad directive rejects the whole value):
//   filter     := directive ("," directive)*      blanks around a directive are ignored, as are
//                                                 empty directives ("a=info," is "a=info")
//   directive  := level                           the default level for every target
//               | selector                        every level for what the selector names
//               | selector "=" level
//   selector   := target [ "[" span "]" ]  |  "[" span "]"
//   target     := name ("::" name)*               name: letters, digits, "_" (and "-" or ".")
//   span       := name [ "{" field ("," field)* "}" ]  |  "{" field ("," field)* "}"
//   field      := name "=" value                  value: any bytes but blanks and ",={}[]"
//   level      := trace | debug | info | warn | error | off   (any letter case)
//
// A target directive matches an event whose target is the directive's target or lies below it at a
// "::" boundary ("corvane" matches "corvane::socket", not "corvanex"). A span part matches when some
// enclosing span has that name (when given) and carries every listed field with that value as text.
// Among the directives that match an event the most specific one decides: one with a span part beats
// one without, then the longer target, then more span fields, then the later directive. An event that
// no directive matches is not shown, so an empty filter shows nothing.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/log/field.h"
#include "platform/log/span.h"

namespace platform::log {

class Filter {
 public:
  // A filter without directives: shows nothing.
  Filter() = default;

  // Errors: an Error naming the first bad directive and why, e.g.
  // "invalid log directive 'a=loud': unknown level 'loud'".
  static error::Result<Filter> parse(std::string_view text);

  // The filter "off".
  static Filter off() { return Filter(); }

  // Whether an event at `level` on `target` inside the spans ending at `innermost` is shown.
  bool enabled(Level level, std::string_view target, const Span* innermost) const noexcept;

  // The most verbose level that any directive enables (Off when none enables anything).
  Level max_level() const noexcept { return max_level_; }

  // The most verbose level that an event on `target` can be shown at, inside any spans; the threshold
  // for libraries whose own logging has one global level.
  Level max_level_for(std::string_view target) const noexcept;

 private:
  struct SpanField {
    std::string key;
    std::string value;
  };
  struct Directive {
    std::string target;  // empty: every target
    bool has_span = false;
    std::string span_name;  // empty with has_span: any span carrying the fields
    std::vector<SpanField> fields;
    Level level = Level::Trace;
  };

  static error::Result<Directive> parse_directive(std::string_view text);
  static bool target_matches(std::string_view directive_target, std::string_view target) noexcept;
  static bool span_matches(const Directive& d, const Span* innermost) noexcept;

  std::vector<Directive> directives_;  // most specific first
  Level max_level_ = Level::Off;
};

}  // namespace platform::log

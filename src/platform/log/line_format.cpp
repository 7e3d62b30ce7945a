/*
 * Builds an event's line in one string from left to right. Span fields and event fields go through
 * the same helpers, so both are quoted and escaped alike, and colour codes wrap parts without
 * changing the text between them.
 */
#include "platform/log/line_format.h"

#include <fmt/format.h>

#include <ctime>
#include <vector>

namespace platform::log {

namespace {

constexpr const char* kReset = "\x1b[0m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kItalic = "\x1b[3m";

const char* level_colour(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "\x1b[35m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

bool is_plain(std::string_view s) noexcept {
  // An empty string is not plain, so it is written as `key=""` rather than as nothing after the
  // equals sign.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-._:/@+").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Escapes control characters (and, when quoting, the quote and the backslash).
void append_escaped(std::string& out, std::string_view s, bool quoting) {
  for (char c : s) {
    // Made unsigned because a signed char holds bytes from 0x80 up as negative numbers, which
    // would count as control characters below; the bytes of non-ASCII UTF-8 text therefore pass
    // unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else if (quoting && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
}

void append_value(std::string& out, const Field::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    if (is_plain(*s)) {
      out += *s;
    } else {
      out.push_back('"');
      append_escaped(out, *s, true);
      out.push_back('"');
    }
    return;
  }
  out += field_value_text(v);
}

template <class Fields>
void append_fields(std::string& out, const Fields& fields, bool colour, bool leading_blank) {
  bool first = true;
  for (const Field& f : fields) {
    // Inside a span's braces the first field has no blank before it; after the message it needs
    // one.
    if (!first || leading_blank) out.push_back(' ');
    first = false;
    if (colour) out += kItalic;
    out += f.key;
    if (colour) out += kReset;
    out.push_back('=');
    append_value(out, f.value);
  }
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::Off:
      break;
  }
  return "OFF";
}

// The filter compares directive values with this text, so a change of form here changes which span
// directives match.
std::string field_value_text(const Field::Value& value) {
  struct Visitor {
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

std::string format_utc_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::int64_t secs = us / 1'000'000;
  std::int64_t frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 can leave a negative remainder. For -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, printed as 1969-12-31T23:59:59.999999Z.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string format_line(const Event& event, bool colour) {
  std::string out;
  out.reserve(128);
  if (colour) out += kDim;
  out += format_utc_time(event.time);
  if (colour) out += kReset;
  out.push_back(' ');
  if (colour) out += level_colour(event.level);
  out += fmt::format("{:>5}", level_name(event.level));
  if (colour) out += kReset;
  out.push_back(' ');

  const Span* stack[64];
  std::size_t depth = 0;
  // Spans link from inner to outer but print the other way round, so they are stacked first. At
  // most the 64 innermost are kept; spans further out do not appear in the line.
  for (const Span* s = event.innermost_span; s != nullptr && depth < 64; s = s->parent()) stack[depth++] = s;
  while (depth > 0) {
    const Span* s = stack[--depth];
    if (colour) out += kBold;
    out += s->name();
    if (colour) out += kReset;
    if (!s->fields().empty()) {
      out.push_back('{');
      append_fields(out, s->fields(), colour, false);
      out.push_back('}');
    }
    out.push_back(':');
  }

  if (colour) out += kDim;
  out += event.target;
  out.push_back(':');
  if (colour) out += kReset;
  out.push_back(' ');
  // The message is not quoted, so quotes and backslashes in it stay as they are.
  append_escaped(out, event.message, false);
  append_fields(out, event.fields, colour, true);
  out.push_back('\n');
  return out;
}

}  // namespace platform::log

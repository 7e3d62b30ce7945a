#pragma once
// The text line of one event:
//
//   2024-05-01T09:30:00.123456Z  INFO conn{id=7 peer="a b"}:inner:corvane::socket: path chosen rtt_ms=12
//
// Fields of the line, separated by one blank: the UTC time with microseconds and "Z"; the level
// right-aligned in five characters; then, glued together, each enclosing span outermost first as its
// name, its fields in braces when it has any, and ":"; the target and ":"; the message; each field as
// key=value. String values are quoted with escapes ("a b", "line\n") unless they consist only of
// letters, digits and "-._:/@+"; control characters in the message are escaped, so an event is always
// exactly one line. The line ends with a line feed.
//
// With colour: the level in its own colour, time and target dimmed, span names bold, field keys italic.

#include <chrono>
#include <string>

#include "platform/log/subscriber.h"

namespace platform::log {

std::string format_line(const Event& event, bool colour);

// "2024-05-01T09:30:00.123456Z".
std::string format_utc_time(std::chrono::system_clock::time_point t);

}  // namespace platform::log

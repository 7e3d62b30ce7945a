#pragma once
// Structured logging: events with a level, a target (the emitting namespace, e.g. "corvane::socket"),
// a message and key-value fields.
//
//   KESTRUNE_DEBUG("cli", "dispatch", {"command", name});
//   KESTRUNE_WARN("mosk::page_store", "short read", {"offset", off}, {"len", n});
//
// A disabled event costs one relaxed atomic load: the macros test the process-wide maximum level
// before evaluating anything else.
//
// The rest of the layer: span.h (spans), filter.h (the directive syntax), subscriber.h (events, sinks
// and the process-wide subscriber), line_format.h (the text line), setup.h (set-up from the
// environment and forwarding of C libraries' logs).

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "platform/error/location.h"
#include "platform/log/field.h"
#include "platform/log/span.h"

namespace platform::log {

namespace detail {
// The most verbose level any directive enables; Off when logging is off.
extern std::atomic<std::uint8_t> g_max_level;
inline bool level_may_be_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) >= g_max_level.load(std::memory_order_relaxed);
}
}  // namespace detail

// Whether an event at `level` on `target` passes the installed filter (spans included).
bool enabled(Level level, std::string_view target) noexcept;

// Formats and writes one event; call only after `enabled` said yes (the macros do).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields,
          error::Location where = error::Location::current());

}  // namespace platform::log

#define KESTRUNE_LOG_EVENT(level, target, message, ...)                                              \
  do {                                                                                               \
    if (::platform::log::detail::level_may_be_enabled(level) && ::platform::log::enabled(level, target)) \
      ::platform::log::emit(level, target, message, {__VA_ARGS__});                                  \
  } while (0)

#define KESTRUNE_TRACE(target, message, ...) \
  KESTRUNE_LOG_EVENT(::platform::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUNE_DEBUG(target, message, ...) \
  KESTRUNE_LOG_EVENT(::platform::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUNE_INFO(target, message, ...) \
  KESTRUNE_LOG_EVENT(::platform::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUNE_WARN(target, message, ...) \
  KESTRUNE_LOG_EVENT(::platform::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define KESTRUNE_ERROR(target, message, ...) \
  KESTRUNE_LOG_EVENT(::platform::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)

#pragma once
// Structured logging: events with a level, a target (the emitting namespace, e.g. "corvane::socket"),
// a message and key-value fields.
//
//   KESTRUNE_DEBUG("cli", "dispatch", {"command", name});
//   KESTRUNE_WARN("mosk::page_store", "short read", {"offset", off}, {"len", n});
//
// A disabled event costs one relaxed atomic load: the macros test the process-wide maximum level
// before evaluating anything else. Filters, spans, the line format and sinks live in the .cpp files of
// this layer.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "platform/error/location.h"

namespace platform::log {

// Ordered from most verbose to most severe; `Off` is only a filter value.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

struct Field {
  using Value = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(to_value(v)) {}

  std::string_view key;
  Value value;

 private:
  template <class T>
  static Value to_value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<T>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(v);
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<std::int64_t>(v);
    } else {
      return std::string(std::string_view(v));
    }
  }
};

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

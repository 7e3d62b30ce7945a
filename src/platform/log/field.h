#pragma once
// Levels and key-value fields of log events (see log.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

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

// The upper-case name of a level ("TRACE" ... "ERROR", "OFF").
std::string_view level_name(Level level) noexcept;

// The value as text: integers in decimal, bools as true/false, doubles in their shortest form,
// strings as they are.
std::string field_value_text(const Field::Value& value);

}  // namespace platform::log

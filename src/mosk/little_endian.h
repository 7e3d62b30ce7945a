#pragma once
// Little-endian loads and stores for the engine's on-disk records. Callers check bounds first.

#include <cstdint>
#include <cstring>

namespace mosk::detail {

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v = 0;
  for (int i = static_cast<int>(sizeof(T)) - 1; i >= 0; --i) v = static_cast<T>((v << 8) | p[i]);
  return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace mosk::detail

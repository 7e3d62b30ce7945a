#pragma once
// Content-defined chunking: FastCDC (the 2020 variant) with normalised chunking at level 1.
//
// A chunk boundary depends only on the bytes before it within the chunk, so an insertion or deletion
// moves the cuts near it and leaves every later cut where the same bytes are. The parameters are
// fixed: chunks are kMinSize to kMaxSize bytes (the last chunk of an input may be shorter), about
// kAvgSize on average. Everything here is pure and thread-safe; the stream form that reads a file is
// in stream_chunker.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::fastcdc {

inline constexpr std::size_t kMinSize = 16'384;
inline constexpr std::size_t kAvgSize = 65'536;
inline constexpr std::size_t kMaxSize = 262'144;

// The masks tested before the average size (more one-bits: a cut is less likely) and after it.
inline constexpr std::uint64_t kMaskSmall = 0x0000d90703537000ULL;
inline constexpr std::uint64_t kMaskLarge = 0x0000d90f03530000ULL;

using GearTable = std::array<std::uint64_t, 256>;

// Entry i: the first 8 bytes, read big-endian, of MD5 over 64 bytes each equal to i. Computed once,
// on first use.
const GearTable& gear_table();
// Each entry of gear_table() shifted left by one bit.
const GearTable& shifted_gear_table();

// The length of the chunk that starts at data[0], where data holds min(kMaxSize, bytes left in the
// input) bytes: the search never looks further, so a caller that has that many bytes at hand gets
// the same cut however the input was read. At most kMinSize bytes are one chunk. Returns a value in
// 1..data.size(), or 0 for empty data.
std::size_t find_cut(std::span<const std::uint8_t> data);

}  // namespace platform::fastcdc

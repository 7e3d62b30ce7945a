#pragma once
// Chunk numbers and chunk ranges: chunk n covers bytes [1024 n, 1024 n + 1024) of a blob.

#include <compare>
#include <cstdint>
#include <string>

namespace trellane {

inline constexpr std::uint64_t kChunkSize = 1024;

struct ChunkNum {
  std::uint64_t value = 0;

  constexpr std::uint64_t to_bytes() const { return value * kChunkSize; }
  friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;

  // "ChunkNum(" n ")".
  std::string debug() const { return "ChunkNum(" + std::to_string(value) + ")"; }
};

// A half-open range of chunks [start, end).
struct ChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend constexpr bool operator==(ChunkRange, ChunkRange) = default;
};

}  // namespace trellane

#pragma once
// What the store knows of one blob: its size in bytes and the set of 1024-byte chunks present.

#include <cstdint>
#include <optional>
#include <string>

#include "trellane/chunk_range_set.h"

namespace corvane_blobs::api::blobs {

using trellane::ChunkRangeSet;

using trellane::kChunkSize;

// `validated_size` is the size when the chunk holding its last byte is present (size 0: when the ranges
// are the set of all chunks); `complete` is true when every chunk of the size is present.
struct BitfieldStatus {
  bool complete = false;
  std::optional<std::uint64_t> validated_size;
  friend bool operator==(const BitfieldStatus&, const BitfieldStatus&) = default;
};

// The result of `Bitfield::update`: nothing changed; the value changed but its status did not; or the
// status changed from `old_status`. `new_status` is the status after the merge in every case.
struct BitfieldChange {
  enum class Kind { Unchanged, SameStatus, StatusChanged };
  Kind kind = Kind::Unchanged;
  BitfieldStatus old_status;
  BitfieldStatus new_status;
};

class Bitfield {
 public:
  // Size 0 and no chunks.
  Bitfield() = default;
  // Normalises: with size > 0, ranges covering every chunk become the set of all chunks; otherwise,
  // when the last chunk is present, the range that holds it is made open-ended. Size 0 keeps the ranges.
  Bitfield(ChunkRangeSet ranges, std::uint64_t size);

  std::uint64_t size() const noexcept { return size_; }
  const ChunkRangeSet& ranges() const noexcept { return ranges_; }

  bool is_complete() const noexcept;
  // Whether the data proves the size: the chunk holding its last byte is present (size 0: the ranges
  // are the set of all chunks). The one rule behind `BitfieldStatus::validated_size` too.
  bool is_validated() const noexcept;
  BitfieldStatus status() const noexcept;

  // Merges `received` into this value: the ranges become the union; the size becomes that of the side
  // whose ranges reach further (open-ended reaches furthest; a tie keeps the larger size).
  BitfieldChange update(const Bitfield& received);

  // "Bitfield { size: 100000, ranges: {0..16} }"
  std::string to_string() const;

  friend bool operator==(const Bitfield&, const Bitfield&) = default;

 private:
  std::uint64_t size_ = 0;
  ChunkRangeSet ranges_;
};

// Whether every chunk of [start, end) is in `ranges` (true for an empty range).
bool contains_range(const ChunkRangeSet& ranges, std::uint64_t start, std::uint64_t end) noexcept;

// Number of 1024-byte chunks of `size` bytes.
constexpr std::uint64_t chunk_count(std::uint64_t size) noexcept { return size / kChunkSize + (size % kChunkSize != 0); }

}  // namespace corvane_blobs::api::blobs

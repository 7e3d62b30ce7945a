#pragma once
// Producing verified streams. A stream of a blob's requested ranges (docs/formats/verified-stream.md)
// is the blob size as 8 bytes little-endian, then, in the pre-order of the decoders' walk, each
// parent's 64-byte pair and each leaf's bytes.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/error/error.h"
#include "trellane/chunk_range_set.h"
#include "trellane/hashing.h"
#include "trellane/tree_error.h"
#include "trellane/tree_node.h"

namespace trellane {

// One item of a verified export as the in-memory step fills it.
struct EncodedItem {
  enum class Kind { Parent, Leaf };
  Kind kind = Kind::Leaf;
  std::array<std::uint8_t, 64> pair{};  // Parent: left value, then right value
  TreeNode node{};                      // Parent: always 0 from encode_verified_ranges_rec
  std::uint64_t offset = 0;             // Leaf: byte offset in the blob
  std::span<const std::uint8_t> data;   // Leaf: a view of the input, no copy
};

// Hashes `data` (the subtree's bytes, starting at chunk start_chunk) as a tree and appends to `out`,
// in pre-order, a Parent for every inner node the ranges reach (unless the ranges are full there and
// its chunk level is below min_level) and a Leaf for every chunk (or less) the ranges reach when
// emit_data. Returns the subtree's value (root hash when is_root). Leaves view `data`, which must
// outlive them.
Hash encode_verified_ranges_rec(std::uint64_t start_chunk, std::span<const std::uint8_t> data, bool is_root,
                                RangesView ranges, unsigned min_level, bool emit_data, std::vector<EncodedItem>& out);

// The whole verified stream of `ranges` (truncated to the size first) of a blob held in memory with
// its outboard, checking every pair and group against `root` on the way. Errors: ParentHashMismatch
// (a pair does not match, or the outboard is too short for the size), LeafHashMismatch (data bytes do
// not match).
platform::error::Result<std::vector<std::uint8_t>, TreeEncodeError> encode_ranges(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> outboard, const Hash& root,
    const ChunkRangeSet& ranges);

}  // namespace trellane

#pragma once
// A blob's outboard: its tree at 16 KiB chunk-group level without the data (docs/formats/outboard.md).
// Stored nodes are the existing group-level nodes of level >= 1 and the level-0 nodes whose right
// group exists; each contributes 64 bytes (left child's value, right child's value), back to back in
// pre-order, with no header. G >= 1 groups give 64 × (G − 1) bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trellane/chunk_num.h"
#include "trellane/chunk_range_set.h"
#include "trellane/hashing.h"
#include "trellane/positional_reader.h"
#include "trellane/tree_geometry.h"

namespace trellane {

std::uint64_t outboard_size(std::uint64_t size);

// Byte offset of the pair of group-level node `node` in the outboard of a blob of `size` bytes, or
// nullopt when the node is not stored.
std::optional<std::uint64_t> outboard_offset(TreeNode node, std::uint64_t size);

struct ComputedOutboard {
  Hash root;
  std::vector<std::uint8_t> outboard;
};

// The root hash and outboard of `data`, hashing many groups side by side.
ComputedOutboard compute_outboard(std::span<const std::uint8_t> data);

// Proves stored data against its outboard and root hash: yields, in ascending chunk order, one chunk
// range per chunk group in `ranges` whose bytes hash correctly (the last may be short; adjacent ones
// are not merged). A group or subtree whose bytes or pair do not match is skipped, without an error.
// A read failure (a short file is UnexpectedEof "failed to fill whole buffer") is yielded once and
// ends the walk; ranges yielded before it stay valid. Reads only; borrows both readers, which must
// outlive it. Each next() does the work up to the next report.
class ValidOutboardRanges {
 public:
  ValidOutboardRanges(std::uint64_t size, PositionalReader& outboard, PositionalReader& data, const Hash& root,
                      const ChunkRangeSet& ranges);

  std::optional<platform::error::Result<ChunkRange, platform::error::IoError>> next();

 private:
  struct Task {
    bool is_group;
    TreeNode node;       // node tasks
    std::uint64_t a, b;  // group tasks: byte range
    Hash expected;
    bool is_root;
    RangesView ranges;
  };

  TreeGeometry geo_;
  PositionalReader* outboard_;
  PositionalReader* data_;
  std::vector<std::uint64_t> ranges_;
  std::vector<Task> stack_;
  std::vector<std::uint8_t> buf_;
  bool done_ = false;
};

}  // namespace trellane

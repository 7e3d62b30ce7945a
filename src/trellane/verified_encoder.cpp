/*
 * Writes the blob size, then parent pairs and leaf bytes in the order the decoder consumes them.
 * encode_ranges walks the group-level tree, checks pairs from the outboard and bytes from the blob
 * against hashes handed down from the root, and copies out only what matches. Groups the ranges
 * reach in part go to encode_verified_ranges_rec, which rehashes the group and collects the items
 * inside it.
 */
#include "trellane/verified_encoder.h"

#include <bit>
#include <cstring>

#include "trellane/outboard.h"
#include "trellane/pre_order_chunk_iter.h"

namespace trellane {

using platform::error::unexpected;

// Hashes all of data, even halves without ranges, because a parent needs both child hashes;
// ranges, min_level and emit_data decide only what is added to out.
Hash encode_verified_ranges_rec(std::uint64_t start_chunk, std::span<const std::uint8_t> data, bool is_root,
                                RangesView ranges, unsigned min_level, bool emit_data, std::vector<EncodedItem>& out) {
  if (data.size() <= kChunkSize) {
    if (emit_data && !ranges.empty()) {
      EncodedItem leaf;
      leaf.offset = start_chunk * kChunkSize;
      leaf.data = data;
      out.push_back(leaf);
    }
    return hash_leaf(data, start_chunk, is_root);
  }
  const std::uint64_t chunks = (data.size() + kChunkSize - 1) / kChunkSize;
  // The left half takes the largest power of two of chunks below the total: 5 chunks give h = 8, a
  // split of 4 + 1 and level 2.
  const std::uint64_t h = std::bit_ceil(chunks);
  const std::uint64_t mid_chunk = start_chunk + h / 2;
  const unsigned level = static_cast<unsigned>(std::countr_zero(h)) - 1;
  auto [rl, rr] = split_ranges(ranges, start_chunk, mid_chunk);
  const bool emit_parent = !ranges.empty() && !(is_full(ranges) && level < min_level);
  std::size_t placeholder = 0;
  if (emit_parent) {
    // The pair must precede its children in out but is known only after them. An index is kept,
    // not a pointer, because the recursion may reallocate out.
    placeholder = out.size();
    EncodedItem p;
    p.kind = EncodedItem::Kind::Parent;
    out.push_back(p);
  }
  const std::size_t split = static_cast<std::size_t>(h / 2 * kChunkSize);
  const Hash left = encode_verified_ranges_rec(start_chunk, data.first(split), false, rl, min_level, emit_data, out);
  const Hash right = encode_verified_ranges_rec(mid_chunk, data.subspan(split), false, rr, min_level, emit_data, out);
  if (emit_parent) {
    std::memcpy(out[placeholder].pair.data(), left.data(), 32);
    std::memcpy(out[placeholder].pair.data() + 32, right.data(), 32);
  }
  return parent_cv(left, right, is_root);
}

platform::error::Result<std::vector<std::uint8_t>, TreeEncodeError> encode_ranges(
    std::span<const std::uint8_t> data, std::span<const std::uint8_t> outboard, const Hash& root,
    const ChunkRangeSet& ranges) {
  const std::uint64_t size = data.size();
  std::vector<std::uint8_t> out(8);
  // Lowest byte first: size 1025 becomes 01 04 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(size >> (8 * i));
  const RangesView truncated = truncate_ranges(ranges.view(), size);
  if (truncated.empty()) return out;
  // With min_level 0 the walk never merges groups into a larger leaf, so it yields a parent at
  // each group-level branch it reaches.
  PreOrderChunkIter walk(size, kGroupLog, 0, ChunkRangeSet::from_view(truncated));
  std::vector<Hash> expected{root};
  std::vector<EncodedItem> items;
  while (auto item = walk.next()) {
    const Hash want = expected.back();
    expected.pop_back();
    if (item->is_parent()) {
      // Undoes to_chunk_level: chunk-level node 31 is group node 1.
      const TreeNode group_node{item->node.value >> kGroupLog};
      const auto at = outboard_offset(group_node, size);
      // A pair that is absent or cut off by the outboard's end is reported as a mismatch at its
      // node.
      if (!at || *at + 64 > outboard.size()) return unexpected(TreeEncodeError::parent_hash_mismatch(item->node));
      Hash left, right;
      std::memcpy(left.data(), outboard.data() + *at, 32);
      std::memcpy(right.data(), outboard.data() + *at + 32, 32);
      if (parent_cv(left, right, item->is_root) != want) {
        return unexpected(TreeEncodeError::parent_hash_mismatch(item->node));
      }
      // Right goes below left, as the walk visits left first; a half it skips gets no hash.
      if (item->right) expected.push_back(right);
      if (item->left) expected.push_back(left);
      out.insert(out.end(), outboard.begin() + static_cast<std::ptrdiff_t>(*at),
                 outboard.begin() + static_cast<std::ptrdiff_t>(*at + 64));
      continue;
    }
    const auto bytes = data.subspan(item->start_chunk * kChunkSize, item->size);
    if (is_full(item->ranges)) {
      if (hash_leaf(bytes, item->start_chunk, item->is_root) != want) {
        return unexpected(TreeEncodeError::leaf_hash_mismatch(ChunkNum{item->start_chunk}));
      }
      out.insert(out.end(), bytes.begin(), bytes.end());
      continue;
    }
    // A group the ranges reach only in part is opened down to single chunks.
    items.clear();
    // Passing kGroupLog leaves out the parents inside wholly covered subtrees, matching the
    // decoder's walk, which takes such a subtree as one leaf.
    const Hash got =
        encode_verified_ranges_rec(item->start_chunk, bytes, item->is_root, item->ranges, kGroupLog, true, items);
    // The collected items are copied to out only once the whole group's hash matches.
    if (got != want) return unexpected(TreeEncodeError::leaf_hash_mismatch(ChunkNum{item->start_chunk}));
    for (const auto& it : items) {
      if (it.kind == EncodedItem::Kind::Parent) {
        out.insert(out.end(), it.pair.begin(), it.pair.end());
      } else {
        out.insert(out.end(), it.data.begin(), it.data.end());
      }
    }
  }
  return out;
}

}  // namespace trellane

#include "trellane/verified_decoder.h"

#include <cstring>
#include <vector>

#include "trellane/pre_order_chunk_iter.h"

namespace trellane {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

platform::error::Result<std::uint64_t, TreeDecodeError> decode_ranges(
    std::span<const std::uint8_t> stream, const Hash& root, const ChunkRangeSet& ranges,
    const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& on_leaf) {
  if (stream.size() < 8) {
    return unexpected(TreeDecodeError::io(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(stream[i]) << (8 * i);
  std::size_t pos = 8;
  const RangesView truncated = truncate_ranges(ranges.view(), size);
  if (truncated.empty()) return size;
  PreOrderChunkIter walk = pre_order_chunk_iter_new(size, 4, ChunkRangeSet::from_view(truncated));
  std::vector<Hash> expected{root};
  expected.reserve(64);
  while (auto item = walk.next()) {
    const Hash want = expected.back();
    expected.pop_back();
    if (item->is_parent()) {
      if (stream.size() - pos < 64) return unexpected(TreeDecodeError::parent_not_found(item->node));
      Hash left, right;
      std::memcpy(left.data(), stream.data() + pos, 32);
      std::memcpy(right.data(), stream.data() + pos + 32, 32);
      pos += 64;
      if (parent_cv(left, right, item->is_root) != want) {
        return unexpected(TreeDecodeError::parent_hash_mismatch(item->node));
      }
      if (item->right) expected.push_back(right);
      if (item->left) expected.push_back(left);
      continue;
    }
    if (stream.size() - pos < item->size) {
      return unexpected(TreeDecodeError::leaf_not_found(ChunkNum{item->start_chunk}));
    }
    const auto bytes = stream.subspan(pos, static_cast<std::size_t>(item->size));
    pos += bytes.size();
    if (hash_leaf(bytes, item->start_chunk, item->is_root) != want) {
      return unexpected(TreeDecodeError::leaf_hash_mismatch(ChunkNum{item->start_chunk}));
    }
    on_leaf(item->start_chunk * kChunkSize, bytes);
  }
  return size;
}

}  // namespace trellane

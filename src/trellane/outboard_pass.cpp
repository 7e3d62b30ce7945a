#include "trellane/outboard_pass.h"

#include <cstring>

#include "platform/error/assert.h"
#include "trellane/outboard.h"

namespace trellane {

OutboardPass::OutboardPass(std::uint64_t size) : size_(size), walk_(size, kGroupLog) {}

void OutboardPass::feed(std::span<const std::uint8_t> piece, std::vector<OutboardRecord>& records) {
  KESTRUNE_ASSERT(!done_, "no bytes are fed after the last");
  const std::uint64_t start = offset_;
  const std::uint64_t end = start + piece.size();
  KESTRUNE_ASSERT(start % kGroupSize == 0 && end <= size_ && (end % kGroupSize == 0 || end == size_) &&
                      (!piece.empty() || size_ == 0),
                  "a piece starts where the last ended and ends at a group boundary or the end");
  // Whole groups that are not the root are hashed together, side by side; the root (a one-group blob)
  // and a short last group are hashed alone below.
  const std::uint64_t whole = piece.size() / kGroupSize;
  const bool single_group = size_ <= kGroupSize;
  const std::uint64_t batched = single_group ? 0 : whole;
  values_.resize(static_cast<std::size_t>(batched));
  if (batched > 0) {
    platform::blake3::subtree_chaining_values(piece.first(static_cast<std::size_t>(batched * kGroupSize)),
                                              start / kChunkSize, kGroupLog, values_);
  }
  offset_ = end;
  for (;;) {
    std::optional<TreeChunk> item = waiting_ ? waiting_ : walk_.next();
    waiting_.reset();
    if (!item) {
      done_ = true;
      break;
    }
    if (item->is_leaf()) {
      const std::uint64_t at = item->start_chunk * kChunkSize;
      if (item->size > 0 && at >= end) {  // only the empty blob's one leaf is empty
        waiting_ = item;
        break;
      }
      const std::uint64_t index = (at - start) / kGroupSize;
      Hash h;
      if (index < batched && item->size == kGroupSize) {
        h = values_[static_cast<std::size_t>(index)];
      } else {
        h = hash_leaf(piece.subspan(static_cast<std::size_t>(at - start), static_cast<std::size_t>(item->size)),
                      item->start_chunk, item->is_root);
      }
      stack_[depth_++] = h;
      continue;
    }
    KESTRUNE_ASSERT(depth_ >= 2, "a parent follows both of its subtrees");
    const Hash right = stack_[--depth_];
    const Hash left = stack_[--depth_];
    const auto at = outboard_offset(TreeNode{item->node.value >> kGroupLog}, size_);
    KESTRUNE_ASSERT(at.has_value(), "every parent of the walk is stored");
    OutboardRecord& r = records.emplace_back();
    r.position = *at;
    std::memcpy(r.pair.data(), left.data(), 32);
    std::memcpy(r.pair.data() + 32, right.data(), 32);
    stack_[depth_++] = parent_cv(left, right, item->is_root);
  }
}

Hash OutboardPass::finish() const {
  KESTRUNE_ASSERT(done_ && depth_ == 1, "the walk has ended with the root");
  return stack_[0];
}

}  // namespace trellane

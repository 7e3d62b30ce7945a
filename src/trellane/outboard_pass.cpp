/*
 * Hashes a blob piece by piece along its tree in post-order, keeping the values of finished
 * subtrees on a stack. The two feed functions differ in where a leaf's value comes from; the
 * shared walk pops two values for a parent, emits them as a record and pushes the parent's own
 * value. It stops at the first leaf past the fed bytes and resumes there in the next call, so
 * pieces must arrive in order.
 */
#include "trellane/outboard_pass.h"

#include <cstring>

#include "platform/error/assert.h"
#include "trellane/outboard.h"

namespace trellane {

OutboardPass::OutboardPass(std::uint64_t size) : size_(size), walk_(size, kGroupLog) {}

template <typename LeafValue>
void OutboardPass::walk(std::uint64_t start, std::uint64_t end, std::vector<OutboardRecord>& records,
                        LeafValue&& leaf) {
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
      stack_[depth_++] = leaf(*item, (at - start) / kGroupSize);
      continue;
    }
    KESTRUNE_ASSERT(depth_ >= 2, "a parent follows both of its subtrees");
    // The right value was pushed last, so it comes off first; swapping the two would change both
    // the record and the parent's hash.
    const Hash right = stack_[--depth_];
    const Hash left = stack_[--depth_];
    // The walk numbers nodes at chunk level while outboard_offset takes group-level nodes, so the
    // low bits are shifted off.
    const auto at = outboard_offset(TreeNode{item->node.value >> kGroupLog}, size_);
    KESTRUNE_ASSERT(at.has_value(), "every parent of the walk is stored");
    OutboardRecord& r = records.emplace_back();
    r.position = *at;
    std::memcpy(r.pair.data(), left.data(), 32);
    std::memcpy(r.pair.data() + 32, right.data(), 32);
    stack_[depth_++] = parent_cv(left, right, item->is_root);
  }
}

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
  // A one-group blob has to be hashed with the root flag, which the batch call below is not given.
  const bool single_group = size_ <= kGroupSize;
  const std::uint64_t batched = single_group ? 0 : whole;
  values_.resize(static_cast<std::size_t>(batched));
  if (batched > 0) {
    platform::blake3::subtree_chaining_values(piece.first(static_cast<std::size_t>(batched * kGroupSize)),
                                              start / kChunkSize, kGroupLog, values_);
  }
  offset_ = end;
  walk(start, end, records, [&](const TreeChunk& item, std::uint64_t index) {
    // In a last piece of 40000 bytes, indexes 0 and 1 come from the batch, and the remaining 7232
    // bytes at index 2 go to hash_leaf.
    if (index < batched && item.size == kGroupSize) return values_[static_cast<std::size_t>(index)];
    const std::uint64_t at = item.start_chunk * kChunkSize;
    return hash_leaf(piece.subspan(static_cast<std::size_t>(at - start), static_cast<std::size_t>(item.size)),
                     item.start_chunk, item.is_root);
  });
}

void OutboardPass::feed_values(std::uint64_t bytes, std::span<const Hash> values,
                               std::vector<OutboardRecord>& records) {
  KESTRUNE_ASSERT(!done_, "no bytes are fed after the last");
  const std::uint64_t start = offset_;
  const std::uint64_t end = start + bytes;
  // The expected count rounds up so that a short last group has its value too: 40000 bytes need 3.
  KESTRUNE_ASSERT(size_ > kGroupSize && start % kGroupSize == 0 && end <= size_ && bytes > 0 &&
                      (end % kGroupSize == 0 || end == size_) &&
                      values.size() == (bytes + kGroupSize - 1) / kGroupSize,
                  "values of whole groups from where the last piece ended, of a blob of several groups");
  offset_ = end;
  walk(start, end, records, [&](const TreeChunk&, std::uint64_t index) { return values[static_cast<std::size_t>(index)]; });
}

Hash OutboardPass::finish() const {
  // Each parent replaces two values with one, so a completed tree leaves a single value on the
  // stack.
  KESTRUNE_ASSERT(done_ && depth_ == 1, "the walk has ended with the root");
  return stack_[0];
}

}  // namespace trellane

/*
 * Moves through the received bytes and the tree in step: each item of the walk tells how many
 * bytes to take next, and the top of the expected stack holds the hash they must have. A verified
 * parent supplies the hashes for the halves still to come, so every check leads back to the root
 * hash. Whole 16 KiB leaves collect in PendingLeaves and are hashed in batches; other leaves are
 * checked singly, after the waiting batch has been flushed.
 */
#include "trellane/verified_decoder.h"

#include <cstring>
#include <vector>

#include "trellane/pre_order_chunk_iter.h"
#include "trellane/tree_geometry.h"

namespace trellane {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

// Whole, consecutive 16 KiB leaves waiting to be hashed side by side. None is handed on before it
// is verified; every error of a later item is reported only after the waiting leaves are checked,
// so the first failing item in stream order is the one reported.
class PendingLeaves {
 public:
  static constexpr std::size_t kMax = 16;

  // Leaves must be consecutive because flush derives each one's chunk from first_chunk_ and its
  // index: with first_chunk_ 32 and two waiting, only chunk 64 fits. A batch of kMax refuses every
  // leaf.
  bool accepts(std::uint64_t start_chunk) const {
    return n_ == 0 || (n_ < kMax && start_chunk == first_chunk_ + n_ * (kGroupSize / kChunkSize));
  }
  // Call only after accepts, which guards the array bounds. Only a pointer to the bytes is kept,
  // so they must outlive the flush.
  void add(std::uint64_t start_chunk, std::span<const std::uint8_t> bytes, const Hash& expected) {
    if (n_ == 0) first_chunk_ = start_chunk;
    starts_[n_] = bytes.data();
    expected_[n_] = expected;
    ++n_;
  }
  template <class OnLeaf>
  platform::error::Result<void, TreeDecodeError> flush(const OnLeaf& on_leaf) {
    if (n_ == 0) return {};
    Hash got[kMax];
    platform::blake3::subtree_chaining_values_at(std::span(starts_, n_), first_chunk_, kGroupLog, std::span(got, n_));
    const std::size_t n = n_;
    // Emptied before the checks, so the batch is spent on every return path.
    n_ = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t chunk = first_chunk_ + i * (kGroupSize / kChunkSize);
      if (got[i] != expected_[i]) return unexpected(TreeDecodeError::leaf_hash_mismatch(ChunkNum{chunk}));
      on_leaf(chunk * kChunkSize, std::span(starts_[i], static_cast<std::size_t>(kGroupSize)));
    }
    return {};
  }

 private:
  const std::uint8_t* starts_[kMax];
  Hash expected_[kMax];
  std::uint64_t first_chunk_ = 0;
  std::size_t n_ = 0;
};

}  // namespace

platform::error::Result<std::uint64_t, TreeDecodeError> decode_ranges(
    std::span<const std::uint8_t> stream, const Hash& root, const ChunkRangeSet& ranges,
    const std::function<void(std::uint64_t, std::span<const std::uint8_t>)>& on_leaf) {
  if (stream.size() < 8) {
    return unexpected(TreeDecodeError::io(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer")));
  }
  std::uint64_t size = 0;
  // The lowest byte comes first: 00 04 followed by six zero bytes gives 1024.
  for (int i = 0; i < 8; ++i) size |= static_cast<std::uint64_t>(stream[i]) << (8 * i);
  std::size_t pos = 8;
  const RangesView truncated = truncate_ranges(ranges.view(), size);
  if (truncated.empty()) return size;
  PreOrderChunkIter walk = pre_order_chunk_iter_new(size, 4, ChunkRangeSet::from_view(truncated));
  std::vector<Hash> expected{root};
  expected.reserve(64);
  PendingLeaves pending;
  auto fail = [&](TreeDecodeError e) -> platform::error::Result<std::uint64_t, TreeDecodeError> {
    if (auto earlier = pending.flush(on_leaf); !earlier) return unexpected(std::move(earlier.error()));
    return unexpected(std::move(e));
  };
  while (auto item = walk.next()) {
    const Hash want = expected.back();
    expected.pop_back();
    if (item->is_parent()) {
      // pos never passes stream.size(), so the subtraction cannot wrap.
      if (stream.size() - pos < 64) return fail(TreeDecodeError::parent_not_found(item->node));
      Hash left, right;
      std::memcpy(left.data(), stream.data() + pos, 32);
      std::memcpy(right.data(), stream.data() + pos + 32, 32);
      pos += 64;
      if (parent_cv(left, right, item->is_root) != want) {
        return fail(TreeDecodeError::parent_hash_mismatch(item->node));
      }
      // This stack must mirror the walk's order: right below left, and a hash only for a half the
      // walk will visit. Otherwise later items would be compared with the wrong hash.
      if (item->right) expected.push_back(right);
      if (item->left) expected.push_back(left);
      continue;
    }
    if (stream.size() - pos < item->size) return fail(TreeDecodeError::leaf_not_found(ChunkNum{item->start_chunk}));
    const auto bytes = stream.subspan(pos, static_cast<std::size_t>(item->size));
    pos += bytes.size();
    // BLAKE3 finalizes a root differently from an inner subtree, so a blob of exactly 16 KiB takes
    // the single path below instead of a batch.
    const bool whole_group = item->size == kGroupSize && !item->is_root && item->start_chunk % 16 == 0;
    if (whole_group && pending.accepts(item->start_chunk)) {
      pending.add(item->start_chunk, bytes, want);
      continue;
    }
    // Earlier leaves go out before this one is dealt with, which keeps offsets ascending and
    // reports the earliest mismatch. Afterwards the batch is empty and takes any start chunk.
    if (auto r = pending.flush(on_leaf); !r) return unexpected(std::move(r.error()));
    if (whole_group) {
      pending.add(item->start_chunk, bytes, want);
      continue;
    }
    if (hash_leaf(bytes, item->start_chunk, item->is_root) != want) {
      return unexpected(TreeDecodeError::leaf_hash_mismatch(ChunkNum{item->start_chunk}));
    }
    on_leaf(item->start_chunk * kChunkSize, bytes);
  }
  // Hands on the leaves still waiting when the walk ends; without it the last batch would be lost.
  if (auto r = pending.flush(on_leaf); !r) return unexpected(std::move(r.error()));
  return size;
}

}  // namespace trellane

/*
 * Computes where a node's pair sits in an outboard, builds whole outboards from memory, and checks
 * stored data against one. The check walks down from the root with an explicit stack: a pair must
 * hash to the value expected of it before its halves become the expected values of the children,
 * and groups are hashed at the bottom. next() returns at each matching group and later resumes
 * from the stack.
 */
#include "trellane/outboard.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/error/assert.h"
#include "trellane/outboard_pass.h"
#include "trellane/post_order_chunk_iter.h"

namespace trellane {

using platform::error::IoError;
using platform::error::Result;

namespace {

bool is_stored(const TreeGeometry& geo, TreeNode n) {
  if (!geo.exists(n)) return false;
  return n.level() >= 1 || geo.mid_byte(n) < geo.size;
}

}  // namespace

std::uint64_t outboard_size(std::uint64_t size) { return 64 * (TreeGeometry{size, kGroupLog}.units() - 1); }

std::optional<std::uint64_t> outboard_offset(TreeNode node, std::uint64_t size) {
  const TreeGeometry geo{size, kGroupLog};
  if (!is_stored(geo, node)) return std::nullopt;
  // Counts the pairs ahead of the node in pre-order. The groups before it form one full subtree
  // per set bit of left, and a full subtree of g groups holds g - 1 pairs, hence left minus its
  // popcount; the ancestors come on top. With four groups, the node over groups 2 and 3 gets 64 *
  // (2 - 1 + 1) = 128.
  const std::uint64_t left = node.start_unit();
  const unsigned top = geo.root().level();
  const std::uint64_t filled = geo.filled_size();  // the nodes below it exist
  std::uint64_t ancestors = 0;
  for (TreeNode p = node; p.level() < top;) {
    p = p.parent();
    if (p.value < filled) ++ancestors;
  }
  return 64 * (left - static_cast<std::uint64_t>(std::popcount(left)) + ancestors);
}

ComputedOutboard compute_outboard(std::span<const std::uint8_t> data) {
  ComputedOutboard out;
  out.outboard.resize(outboard_size(data.size()));
  OutboardPass pass(data.size());
  std::vector<OutboardRecord> records;
  // Pieces of 64 groups keep the records of one piece few; the pass hashes each piece's groups side
  // by side.
  constexpr std::size_t kPiece = 64 * kGroupSize;
  std::size_t at = 0;
  // Runs once even for an empty blob, because finish() needs the pass to have taken its one empty
  // leaf.
  do {
    const std::size_t n = std::min(kPiece, data.size() - at);
    records.clear();
    pass.feed(data.subspan(at, n), records);
    for (const auto& r : records) std::memcpy(out.outboard.data() + r.position, r.pair.data(), 64);
    at += n;
  } while (at < data.size());
  out.root = pass.finish();
  return out;
}

ValidOutboardRanges::ValidOutboardRanges(std::uint64_t size, PositionalReader& outboard, PositionalReader& data,
                                         const Hash& root, const ChunkRangeSet& ranges)
    : geo_{size, kGroupLog}, outboard_(&outboard), data_(&data),
      ranges_(ranges.boundaries().begin(), ranges.boundaries().end()) {
  buf_.resize(kGroupSize);
  stack_.reserve(2 * 64);
  // Tasks hold views into the member copy, so the caller's set need not outlive the constructor.
  RangesView view = ranges_;
  if (is_full(view)) view = full_ranges();
  stack_.push_back(Task{false, geo_.root(), 0, 0, root, true, view});
}

std::optional<Result<ChunkRange, IoError>> ValidOutboardRanges::next() {
  while (!done_ && !stack_.empty()) {
    const Task t = stack_.back();
    stack_.pop_back();
    if (t.is_group) {
      auto buf = std::span<std::uint8_t>(buf_).first(static_cast<std::size_t>(t.b - t.a));
      if (auto r = read_exact_at(*data_, t.a, buf); !r) {
        done_ = true;
        return platform::error::unexpected(std::move(r.error()));
      }
      if (hash_leaf(buf, t.a / kChunkSize, t.is_root) == t.expected) {
        return ChunkRange{t.a / kChunkSize, t.b / kChunkSize + (t.b % kChunkSize != 0 ? 1 : 0)};
      }
      continue;
    }
    if (t.ranges.empty()) continue;
    const TreeNode n = t.node;
    const std::uint64_t start = geo_.start_byte(n), mid = geo_.mid_byte(n), end = geo_.end_byte(n);
    const auto at = outboard_offset(n, geo_.size);
    if (!at) {
      // The node has no pair of its own, so the expected value and the root flag pass unchanged to
      // its single group.
      stack_.push_back(Task{true, n, start, end, t.expected, t.is_root, {}});
      continue;
    }
    std::uint8_t pair[64];
    if (auto r = read_exact_at(*outboard_, *at, pair); !r) {
      done_ = true;
      return platform::error::unexpected(std::move(r.error()));
    }
    Hash left, right;
    std::memcpy(left.data(), pair, 32);
    std::memcpy(right.data(), pair + 32, 32);
    // Nothing under a pair that does not hash to what its parent promises is trusted.
    if (parent_cv(left, right, t.is_root) != t.expected) continue;
    auto [rl, rr] = split_ranges(t.ranges, n.start_unit() << kGroupLog, n.mid_unit() << kGroupLog);
    if (n.level() >= 1) {
      // The right side is pushed first so that the left is popped first, which keeps the reports
      // in ascending order.
      stack_.push_back(Task{false, geo_.right_descendant(n.right_child()), 0, 0, right, false, rr});
      stack_.push_back(Task{false, n.left_child(), 0, 0, left, false, rl});
    } else {
      // Group tasks carry no ranges and are handled before the empty check above, so unselected
      // groups have to be dropped here.
      if (!rr.empty()) stack_.push_back(Task{true, n, mid, end, right, false, {}});
      if (!rl.empty()) stack_.push_back(Task{true, n, start, mid, left, false, {}});
    }
  }
  return std::nullopt;
}

}  // namespace trellane

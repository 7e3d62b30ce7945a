#include "corvane_blobs/api/blobs/local_state.h"

#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/hash_seq/walk.h"
#include "corvane_blobs/api/store_client.h"
#include "platform/error/panic.h"

namespace corvane_blobs::api {

namespace blobs {

using trellane::ChildRangesSeq;
using trellane::ChildRangesSeqIter;

namespace {

// The ranges the request asks of the root: its first entry's when that entry is for child 0.
ChunkRangeSet root_ranges(const protocol::GetRequest& request) {
  const auto& e = request.ranges.entries();
  if (!e.empty() && e.front().first_child == 0) return e.front().ranges;
  return {};
}

const Bitfield& bitfield_of(const LocalChildren& children, const format::Hash& hash) {
  auto it = children.child_bitfields.find(hash);
  // Both maps are filled together, so this never fails.
  if (it == children.child_bitfields.end()) platform::error::panic("no entry found for key");
  return it->second;
}

}  // namespace

bool LocalBlobState::is_complete() const {
  if (request_->ranges.entries().empty()) return true;
  if (!root_ranges(*request_).is_subset_of(bitfield_.ranges())) return false;
  if (!children_) return true;
  const bool validated = bitfield_.is_validated();
  const std::uint64_t n = bitfield_.size() / format::Hash::kLength;
  ChildRangesSeqIter it(request_->ranges);
  while (auto next = it.next()) {
    const auto [c, ranges] = *next;
    if (c == 0) continue;
    const std::uint64_t p = c - 1;
    auto known = children_->child_hashes.find(p);
    if (known == children_->child_hashes.end()) return validated && p >= n;
    if (!ranges->is_subset_of(bitfield_of(*children_, known->second).ranges())) return false;
  }
  return true;
}

protocol::GetRequest LocalBlobState::missing() const {
  std::map<std::uint64_t, ChunkRangeSet> m;
  m[0] = root_ranges(*request_).difference(bitfield_.ranges());
  if (!children_) return protocol::GetRequest{request_->hash, ChildRangesSeq::from_child_map(m)};

  const auto& hashes = children_->child_hashes;
  const std::uint64_t known_end = hashes.empty() ? 0 : hashes.rbegin()->first + 1;
  const bool validated = bitfield_.is_validated();
  const std::uint64_t n = bitfield_.size() / format::Hash::kLength;
  const auto& entries = request_->ranges.entries();

  ChildRangesSeqIter it(request_->ranges);
  bool first_phase = true;
  bool tail_open = false;
  while (auto next = it.next()) {
    const auto [c, ranges] = *next;
    if (c == 0) continue;
    const std::uint64_t p = c - 1;
    if (first_phase) {
      auto known = hashes.find(p);
      m[c] = known == hashes.end() ? *ranges : ranges->difference(bitfield_of(*children_, known->second).ranges());
      if (c >= known_end) first_phase = false;
      continue;
    }
    if (validated) {
      if (p >= n) break;
      m[c] = *ranges;
      continue;
    }
    m[c] = *ranges;
    if (entries.back().first_child <= c) {
      // The last entry is in force: its ranges hold for every later child, so the request keeps
      // them open instead of listing children one by one.
      tail_open = true;
      break;
    }
  }
  ChildRangesSeq seq = ChildRangesSeq::from_child_map(m);
  if (tail_open) {
    // The dense layout of m with no closing entry: from_child_map's entries without its closing
    // one (an empty last entry is always that one), built without laying out every index.
    auto open = seq.entries();
    if (!open.empty() && open.back().ranges.is_empty()) open.pop_back();
    seq = *ChildRangesSeq::from_entries(std::move(open));
  }
  return protocol::GetRequest{request_->hash, std::move(seq)};
}

}  // namespace blobs

asio::awaitable<platform::error::Result<blobs::LocalBlobState, BlobApiError>> StoreClient::local_state(
    protocol::GetRequest request) const {
  auto shared = std::make_shared<const protocol::GetRequest>(std::move(request));
  auto root_observe = await_first_bitfield(observe(shared->hash));
  auto root = co_await std::move(root_observe);
  if (!root) co_return platform::error::unexpected(std::move(root.error()));
  if (shared->ranges.is_root_only()) co_return blobs::LocalBlobState(shared, std::move(*root), std::nullopt);

  // What the store can name of the root's children; failed items are skipped (those children count
  // as unknown and are asked for whole).
  std::map<std::uint64_t, blobs::Hash> found;
  {
    HashSeqWalk walk =
        walk_hash_sequence(export_trellane(blobs::ExportTrellaneRequest{shared->hash, root->ranges()}, 32));
    for (;;) {
      auto step = walk.next();
      auto item = co_await std::move(step);
      if (!item) break;
      if (*item) found[(*item)->index] = (*item)->hash;
    }
  }
  const std::uint64_t known_end = found.empty() ? 0 : found.rbegin()->first + 1;

  blobs::LocalChildren children;
  trellane::ChildRangesSeqIter it(shared->ranges);
  while (auto next = it.next()) {
    const std::uint64_t c = next->first;
    if (c == 0) continue;
    const std::uint64_t p = c - 1;
    if (p > known_end) break;
    auto hash = found.find(p);
    if (hash == found.end()) continue;
    auto child_observe = await_first_bitfield(observe(hash->second));
    auto child = co_await std::move(child_observe);
    if (!child) co_return platform::error::unexpected(std::move(child.error()));
    children.child_bitfields.insert_or_assign(hash->second, std::move(*child));
    children.child_hashes[p] = hash->second;
  }
  co_return blobs::LocalBlobState(shared, std::move(*root), std::move(children));
}

}  // namespace corvane_blobs::api

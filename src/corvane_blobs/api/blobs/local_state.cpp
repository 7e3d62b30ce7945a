#include "corvane_blobs/api/blobs/local_state.h"

#include <algorithm>

#include "corvane_blobs/api/blobs/observe.h"
#include "corvane_blobs/api/hash_seq/walk.h"
#include "corvane_blobs/api/store_client.h"
#include "platform/codec/writer.h"

namespace corvane_blobs::api {

namespace blobs {

using trellane::ChildRangesEntry;
using trellane::ChildRangesSeq;

namespace {

constexpr std::uint64_t kToTheEnd = UINT64_MAX;

// The ranges the request asks of the root: its first entry's when that entry is for child 0.
ChunkRangeSet root_ranges(const protocol::GetRequest& request) {
  const auto& e = request.ranges.entries();
  if (!e.empty() && e.front().first_child == 0) return e.front().ranges;
  return {};
}

}  // namespace

LocalStatePass::LocalStatePass(std::shared_ptr<const protocol::GetRequest> request, Bitfield root)
    : request_(std::move(request)), root_(std::move(root)) {
  children_ = !request_->ranges.is_root_only();
  validated_ = root_.is_validated();
  hashes_ = root_.size() / format::Hash::kLength;
  const ChunkRangeSet r0 = root_ranges(*request_);
  root_complete_ = r0.is_subset_of(root_.ranges());
  lay_out(0, 1, r0.difference(root_.ranges()));
}

LocalStatePass::Span LocalStatePass::span_at(std::uint64_t child) {
  const auto& e = request_->ranges.entries();
  while (entry_ < e.size() && e[entry_].first_child <= child) ++entry_;
  return Span{entry_ == 0 ? nullptr : &e[entry_ - 1].ranges, entry_ < e.size() ? e[entry_].first_child : kToTheEnd};
}

bool LocalStatePass::wants(std::uint64_t position) {
  if (!children_ || stopped() || position == kToTheEnd) return false;
  const std::uint64_t child = position + 1;
  if (child < child_) return false;
  unknown_until(child);
  if (stopped()) return false;
  const Span s = span_at(child);
  return s.ranges != nullptr && !s.ranges->is_empty();
}

void LocalStatePass::known(std::uint64_t position, const Bitfield& bitfield) {
  const std::uint64_t child = position + 1;
  const ChunkRangeSet& asked = *span_at(child).ranges;
  if (!asked.is_subset_of(bitfield.ranges())) decide(false);
  lay_out(child, child + 1, asked.difference(bitfield.ranges()));
  first_handled_ = true;
  child_ = child + 1;
  ++known_;
}

// The selected children in [child_, limit) whose hash the store did not name: asked for whole.
void LocalStatePass::unknown_until(std::uint64_t limit) {
  while (!stopped() && child_ < limit) {
    const Span s = span_at(child_);
    if (s.ranges == nullptr || s.ranges->is_empty()) {
      child_ = std::min(s.end, limit);
      continue;
    }
    // The first such child settles completeness: only past the end of a proven sequence is it no lack.
    decide(validated_ && child_ - 1 >= hashes_);
    std::uint64_t end = std::min(s.end, limit);
    if (validated_) {
      // A proven root names `hashes_` children; past them nothing is asked, but the first child the
      // request selects is always laid out (the provider finds the sequence's end there).
      const std::uint64_t past = hashes_ + 1;
      if (child_ >= past) {
        if (!first_handled_) lay_out(child_, child_ + 1, *s.ranges);
        first_handled_ = true;
        cut_ = true;
        return;
      }
      end = std::min(end, past);
    }
    // An unproven root: the children run on with the requested sets; when the last entry is in force
    // (end = to the end) the request stays open.
    lay_out(child_, end, *s.ranges);
    first_handled_ = true;
    child_ = end;
  }
}

// Children [first, end) get `ranges`; those between the last laid out and `first` get nothing.
void LocalStatePass::lay_out(std::uint64_t first, std::uint64_t end, const ChunkRangeSet& ranges) {
  if (laid_ < first) collapse(laid_, ChunkRangeSet());
  collapse(first, ranges);
  laid_ = end;
  if (end == kToTheEnd) open_ = true;
}

void LocalStatePass::collapse(std::uint64_t child, const ChunkRangeSet& ranges) {
  static const ChunkRangeSet empty;
  const ChunkRangeSet& in_force = entries_.empty() ? empty : entries_.back().ranges;
  if (ranges == in_force) return;
  const std::uint64_t previous = entries_.empty() ? 0 : entries_.back().first_child;
  const auto b = ranges.boundaries();
  std::uint64_t len = platform::codec::varint_size(child - previous) + platform::codec::varint_size(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) len += platform::codec::varint_size(i == 0 ? b[0] : b[i] - b[i - 1]);
  entries_.push_back({child, ranges});
  entries_len_ += len;
  if (encoded_len() > kMaxMissingRequestLen) too_big_ = true;
}

std::uint64_t LocalStatePass::encoded_len() const {
  // Kind byte, root hash, entry count, entries.
  return 1 + format::Hash::kLength + platform::codec::varint_size(entries_.size()) + entries_len_;
}

LocalBlobState LocalStatePass::finish() && {
  if (children_) unknown_until(kToTheEnd);
  // Nothing is asked after the last child laid out, unless the last set holds for every later child.
  if (!open_ && !too_big_ && laid_ != kToTheEnd) collapse(laid_, ChunkRangeSet());
  if (too_big_) return LocalBlobState(std::move(request_), std::move(root_), false, std::nullopt, known_);
  const bool complete = root_complete_ && (!children_ || complete_.value_or(true));
  protocol::GetRequest missing{request_->hash, *ChildRangesSeq::from_entries(std::move(entries_))};
  return LocalBlobState(std::move(request_), std::move(root_), complete, std::move(missing), known_);
}

}  // namespace blobs

asio::awaitable<platform::error::Result<blobs::LocalBlobState, BlobApiError>> StoreClient::local_state(
    protocol::GetRequest request) const {
  auto shared = std::make_shared<const protocol::GetRequest>(std::move(request));
  auto root_observe = await_first_bitfield(observe(shared->hash));
  auto root = co_await std::move(root_observe);
  if (!root) co_return platform::error::unexpected(std::move(root.error()));
  blobs::ExportTrellaneRequest export_request{shared->hash, root->ranges()};
  blobs::LocalStatePass pass(shared, std::move(*root));
  if (pass.wants_children()) {
    // One pass over the hashes the store can read of the root (failed items skipped: those children
    // count as unknown and are asked for whole), observing each requested child as it comes.
    HashSeqWalk walk = walk_hash_sequence(export_trellane(std::move(export_request), 32));
    while (!pass.stopped()) {
      auto step = walk.next();
      auto item = co_await std::move(step);
      if (!item) break;
      if (!*item || !pass.wants((*item)->index)) continue;
      auto child_observe = await_first_bitfield(observe((*item)->hash));
      auto child = co_await std::move(child_observe);
      if (!child) co_return platform::error::unexpected(std::move(child.error()));
      pass.known((*item)->index, *child);
    }
  }
  co_return std::move(pass).finish();
}

}  // namespace corvane_blobs::api

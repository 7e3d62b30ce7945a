/*
 * Checks a blob answer item by item against its root hash, driven by a pre-order walk over the
 * requested ranges. A stack holds the hashes that the walk's coming nodes must have: each node
 * pops its own, and a parent pushes those of its wanted children. The waiting step first tries the
 * non-waiting one, and the two share `next_`, which carries an item whose bytes had not arrived.
 * An error ends the decoder's use, since stack and walk have already moved on.
 */
#include "corvane_blobs/get/response_decoder.h"

#include <cstring>
#include <utility>

#include "platform/error/panic.h"

namespace corvane_blobs::get {

using platform::error::IoKind;
using platform::error::unexpected;
using trellane::ChunkNum;
using trellane::ChunkRangeSet;
using trellane::Hash;

ResponseDecoder::ResponseDecoder(const Hash& root, const ChunkRangeSet& ranges, std::uint64_t size,
                                 util::ByteSource& source)
    : size_(size),
      source_(&source),
      walk_(trellane::pre_order_chunk_iter_new(
          size, 4, ChunkRangeSet::from_view(trellane::truncate_ranges(ranges.view(), size)))) {
  stack_[0] = root;
  depth_ = 1;
  // Ranges that miss the blob entirely ask for no item, not even the root's.
  nothing_ = trellane::truncate_ranges(ranges.view(), size).empty();
}

ResponseDecoder::Step ResponseDecoder::verify_parent(const trellane::TreeChunk& item,
                                                   const std::array<std::uint8_t, 64>& pair,
                                                   RequestCounters& counters) {
  const Hash want = stack_[--depth_];
  Hash left, right;
  std::memcpy(left.data(), pair.data(), 32);
  std::memcpy(right.data(), pair.data() + 32, 32);
  const Hash got = trellane::parent_cv(left, right, item.is_root);
  // Checked after the pop and for two pushes even if one child is wanted: a remaining depth of 62
  // passes, 63 panics.
  if (depth_ + 2 > kMaxStack) platform::error::panic("response decoder: tree deeper than its stack");
  // Right goes in first so that left is on top, as the walk visits the whole left subtree before
  // the right one. A child outside the ranges is not pushed, or its hash would be compared with
  // some later node.
  if (item.right) stack_[depth_++] = right;
  if (item.left) stack_[depth_++] = left;
  // By now the children's hashes are on the stack unproven, so a mismatch must end the decoding.
  if (got != want) return unexpected(DecodeError::parent_hash_mismatch(item.node));
  counters.other_bytes_read += 64;
  return DecodeItem(DecodedParent{item.node, left, right});
}

ResponseDecoder::Step ResponseDecoder::verify_leaf(const trellane::TreeChunk& item, util::Bytes data,
                                                 RequestCounters& counters) {
  // For a blob of a single chunk group this is the root hash itself.
  const Hash want = stack_[--depth_];
  if (trellane::hash_leaf(data.span(), item.start_chunk, item.is_root) != want) {
    return unexpected(DecodeError::leaf_hash_mismatch(ChunkNum{item.start_chunk}));
  }
  counters.payload_bytes_read += item.size;
  return DecodeItem(DecodedLeaf{item.start_chunk * trellane::kChunkSize, std::move(data)});
}

std::optional<platform::error::Result<DecodeItem, DecodeError>> try_decode_blob_response(ResponseDecoder& d,
                                                                                         RequestCounters& counters) {
  // An item left by an earlier step that lacked its bytes comes first; asking the walk again would
  // skip it.
  if (!d.next_) {
    d.next_ = d.nothing_ ? std::nullopt : d.walk_.next();
    if (!d.next_) return DecodeItem(DecodedEnd{});
    // The walk only yields a node whose hash its parent pushed, so the stack is never empty here.
    if (d.depth_ == 0) platform::error::panic("response decoder: walk outran its expected hashes");
  }
  // Refers into `next_`, so it must not be used once the exchange below empties it; `taken` is the
  // copy that outlives that.
  const trellane::TreeChunk& item = *d.next_;
  if (item.is_parent()) {
    std::array<std::uint8_t, 64> pair;
    if (!d.source_->try_read_exact(pair)) return std::nullopt;
    const trellane::TreeChunk taken = *std::exchange(d.next_, std::nullopt);
    return d.verify_parent(taken, pair, counters);
  }
  auto data = d.source_->try_read_shared(static_cast<std::size_t>(item.size));
  if (!data) return std::nullopt;
  const trellane::TreeChunk taken = *std::exchange(d.next_, std::nullopt);
  return d.verify_leaf(taken, std::move(*data), counters);
}

boost::asio::awaitable<platform::error::Result<DecodeItem, DecodeError>> decode_blob_response(
    ResponseDecoder& d, RequestCounters& counters) {
  // No result here means `next_` holds an item, because the end and verification failures both
  // count as results. Taking it out before the read means a step cancelled while waiting loses
  // that item.
  if (auto quick = try_decode_blob_response(d, counters)) co_return std::move(*quick);
  // The step waits for its item's bytes.
  const trellane::TreeChunk item = *std::exchange(d.next_, std::nullopt);
  if (item.is_parent()) {
    std::array<std::uint8_t, 64> pair;
    auto op = util::recv_stream_read_exact(*d.source_, pair);
    auto read = co_await std::move(op);
    if (!read) {
      if (read.error().kind() == IoKind::UnexpectedEof) co_return unexpected(DecodeError::parent_not_found(item.node));
      co_return unexpected(DecodeError::read(std::move(read.error())));
    }
    co_return d.verify_parent(item, pair, counters);
  }
  auto op = d.source_->read_shared(static_cast<std::size_t>(item.size));
  auto data = co_await std::move(op);
  if (!data) {
    if (data.error().kind() == IoKind::UnexpectedEof) {
      co_return unexpected(DecodeError::leaf_not_found(ChunkNum{item.start_chunk}));
    }
    co_return unexpected(DecodeError::read(std::move(data.error())));
  }
  co_return d.verify_leaf(item, std::move(*data), counters);
}

}  // namespace corvane_blobs::get

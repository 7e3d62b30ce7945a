#include "corvane_blobs/get/response_decoder.h"

#include <cstring>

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

boost::asio::awaitable<platform::error::Result<DecodeItem, DecodeError>> decode_blob_response(
    ResponseDecoder& d, RequestCounters& counters) {
  auto item = d.nothing_ ? std::nullopt : d.walk_.next();
  if (!item) co_return DecodeItem(DecodedEnd{});
  // The walk only yields a node whose hash its parent pushed, so the stack is never empty here.
  if (d.depth_ == 0) platform::error::panic("response decoder: walk outran its expected hashes");
  if (item->is_parent()) {
    std::array<std::uint8_t, 64> pair;
    auto read = co_await util::recv_stream_read_exact(*d.source_, pair);
    if (!read) {
      if (read.error().kind() == IoKind::UnexpectedEof) co_return unexpected(DecodeError::parent_not_found(item->node));
      co_return unexpected(DecodeError::read(std::move(read.error())));
    }
    const Hash want = d.stack_[--d.depth_];
    Hash left, right;
    std::memcpy(left.data(), pair.data(), 32);
    std::memcpy(right.data(), pair.data() + 32, 32);
    const Hash got = trellane::parent_cv(left, right, item->is_root);
    if (d.depth_ + 2 > ResponseDecoder::kMaxStack) platform::error::panic("response decoder: tree deeper than its stack");
    if (item->right) d.stack_[d.depth_++] = right;
    if (item->left) d.stack_[d.depth_++] = left;
    if (got != want) co_return unexpected(DecodeError::parent_hash_mismatch(item->node));
    counters.other_bytes_read += 64;
    co_return DecodeItem(DecodedParent{item->node, left, right});
  }
  auto data = co_await util::decoder_stream_read_up_to(*d.source_, static_cast<std::size_t>(item->size));
  if (!data) {
    if (data.error().kind() == IoKind::UnexpectedEof) {
      co_return unexpected(DecodeError::leaf_not_found(ChunkNum{item->start_chunk}));
    }
    co_return unexpected(DecodeError::read(std::move(data.error())));
  }
  const Hash want = d.stack_[--d.depth_];
  if (trellane::hash_leaf(*data, item->start_chunk, item->is_root) != want) {
    co_return unexpected(DecodeError::leaf_hash_mismatch(ChunkNum{item->start_chunk}));
  }
  counters.payload_bytes_read += item->size;
  co_return DecodeItem(DecodedLeaf{item->start_chunk * trellane::kChunkSize, std::move(*data)});
}

}  // namespace corvane_blobs::get

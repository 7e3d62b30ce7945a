#include "corvane_blobs/store/fs/export_trellane.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "corvane_blobs/store/requests/store_message.h"
#include "platform/log/log.h"
#include "trellane/hashing.h"
#include "trellane/outboard.h"
#include "trellane/pre_order_chunk_iter.h"
#include "trellane/verified_encoder.h"

namespace corvane_blobs::store::fs {

using ::corvane_blobs::util::Bytes;
using api::blobs::EncodedItem;
using platform::error::IoError;
using platform::error::IoKind;
using trellane::TreeEncodeError;

namespace {

constexpr const char* kExportTrellaneTarget = "corvane_blobs::store::fs";

EncodedItem failed(TreeEncodeError e) { return EncodedItem{EncodedItem::Failed{std::move(e)}}; }

// The 64-byte pair at `offset` of the outboard, in as many reads as it takes.
IoResult<std::array<std::uint8_t, 64>> read_pair(const BlobFileHandle& handle, std::uint64_t offset) {
  std::array<std::uint8_t, 64> pair{};
  std::size_t have = 0;
  while (have < pair.size()) {
    auto n = handle.read_outboard_at(offset + have, std::span(pair).subspan(have));
    if (!n) {
      if (n.error().is_interrupted()) continue;
      return platform::error::unexpected(n.error());
    }
    if (*n == 0) return platform::error::unexpected(IoError(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    have += *n;
  }
  return pair;
}

// The walk reads the outboard in order and the data in order: both are read ahead in blocks, one
// positioned read per block instead of one per pair and one per chunk group. What a block holds may
// be older than the file (a partial blob still being written): an item that does not verify from a
// block is read again on its own before it counts as a mismatch.
constexpr std::size_t kOutboardBlock = 64 * 1024;
constexpr std::size_t kDataBlock = 256 * 1024;
// Data blocks are read into recycled buffers: a block's buffer comes back once every group of it was
// dropped (by the provider's stream once the peer acknowledged them). Enough are kept to cover a full
// send window of 10 MB and the item channel.
constexpr std::size_t kKeptDataBlocks = 48;

class ReadAhead {
 public:
  ReadAhead(const BlobFileHandle& handle, std::uint64_t size)
      : handle_(handle), size_(size), buffers_(kKeptDataBlocks) {}

  // The outboard pair at `offset`, from the current block when it holds it.
  IoResult<std::array<std::uint8_t, 64>> pair(std::uint64_t offset) {
    if (offset < outboard_at_ || offset + 64 > outboard_at_ + outboard_len_) {
      outboard_.resize(kOutboardBlock);  // once: the buffer is read into again for every block
      auto n = handle_.read_outboard_at(offset, outboard_);
      if (!n || *n < 64) {
        outboard_len_ = 0;
        return read_pair(handle_, offset);
      }
      outboard_len_ = *n;
      outboard_at_ = offset;
    }
    std::array<std::uint8_t, 64> out;
    std::memcpy(out.data(), outboard_.data() + (offset - outboard_at_), 64);
    return out;
  }

  // `len` data bytes at `offset`, a slice of the current block when it holds them.
  IoResult<Bytes> data(std::uint64_t offset, std::size_t len) {
    if (offset < data_at_ || offset + len > data_at_ + data_.size()) {
      if (!data_blocks_) return handle_.read_data_at(offset, len);
      const std::uint64_t block = std::max<std::uint64_t>(len, std::min<std::uint64_t>(kDataBlock, size_ - offset));
      // The block before is let go first: its buffer is free again once its groups are gone too.
      data_ = Bytes();
      auto read = handle_.read_data_at(offset, static_cast<std::size_t>(block), buffers_);
      if (!read) {
        // The data ends before the block does (a partial blob): each group is read on its own from
        // here, so no group near the end pays a failed block read first.
        data_blocks_ = false;
        return handle_.read_data_at(offset, len);
      }
      data_ = std::move(*read);
      data_at_ = offset;
    }
    return data_.slice(static_cast<std::size_t>(offset - data_at_), len);
  }

  // Forgets the blocks: what follows is read afresh.
  void drop() {
    outboard_len_ = 0;
    data_ = Bytes();
  }

  const BlobFileHandle& handle() const { return handle_; }

 private:
  const BlobFileHandle& handle_;
  std::uint64_t size_;
  std::vector<std::uint8_t> outboard_;
  std::size_t outboard_len_ = 0;  // bytes of `outboard_` read at `outboard_at_`
  std::uint64_t outboard_at_ = 0;
  trellane_file::BlockBuffers buffers_;
  Bytes data_;
  std::uint64_t data_at_ = 0;
  bool data_blocks_ = true;
};

// One step of the walk appends the items to send (in order) to `out` and returns nothing, or returns
// the error item that ends the export. `out` is the walk's, reused from step to step.
using StepEnd = std::optional<EncodedItem>;

StepEnd encode_parent(ReadAhead& reader, const trellane::TreeChunk& item, std::uint64_t size,
                      std::vector<trellane::Hash>& expected, std::vector<EncodedItem>& out) {
  const trellane::Hash want = expected.back();
  expected.pop_back();
  const auto at = trellane::outboard_offset(trellane::TreeNode{item.node.value >> trellane::kGroupLog}, size);
  if (!at) return failed(TreeEncodeError::parent_hash_mismatch(item.node));
  auto pair = reader.pair(*at);
  if (!pair) return failed(TreeEncodeError::io(pair.error()));
  trellane::Hash left, right;
  const auto split = [&] {
    std::memcpy(left.data(), pair->data(), 32);
    std::memcpy(right.data(), pair->data() + 32, 32);
  };
  split();
  if (trellane::parent_cv(left, right, item.is_root) != want) {
    reader.drop();
    pair = read_pair(reader.handle(), *at);
    if (!pair) return failed(TreeEncodeError::io(pair.error()));
    split();
    if (trellane::parent_cv(left, right, item.is_root) != want) {
      return failed(TreeEncodeError::parent_hash_mismatch(item.node));
    }
  }
  if (item.right) expected.push_back(right);
  if (item.left) expected.push_back(left);
  out.push_back(EncodedItem{EncodedItem::Parent{item.node, *pair}});
  return std::nullopt;
}

StepEnd encode_leaf(ReadAhead& reader, const trellane::TreeChunk& item, std::vector<trellane::Hash>& expected,
                    std::vector<EncodedItem>& out) {
  const trellane::Hash want = expected.back();
  expected.pop_back();
  const std::uint64_t offset = item.start_chunk * trellane::kChunkSize;
  const auto len = static_cast<std::size_t>(item.size);
  auto bytes = reader.data(offset, len);
  if (!bytes) return failed(TreeEncodeError::io(bytes.error()));
  // Made only when it is sent: an error formats its text when it is made.
  const auto mismatch = [&] {
    return failed(TreeEncodeError::leaf_hash_mismatch(trellane::ChunkNum{item.start_chunk}));
  };
  if (trellane::is_full(item.ranges)) {
    if (trellane::hash_leaf(bytes->span(), item.start_chunk, item.is_root) != want) {
      reader.drop();
      bytes = reader.handle().read_data_at(offset, len);
      if (!bytes) return failed(TreeEncodeError::io(bytes.error()));
      if (trellane::hash_leaf(bytes->span(), item.start_chunk, item.is_root) != want) return mismatch();
    }
    out.push_back(EncodedItem{EncodedItem::Leaf{offset, std::move(*bytes)}});
    return std::nullopt;
  }
  // A group asked for in part: its inner pairs and chunks, all held back until the group verified.
  std::vector<trellane::EncodedItem> inner;
  const auto encode = [&] {
    inner.clear();
    return trellane::encode_verified_ranges_rec(item.start_chunk, bytes->span(), item.is_root, item.ranges,
                                                trellane::kGroupLog, true, inner);
  };
  if (encode() != want) {
    reader.drop();
    bytes = reader.handle().read_data_at(offset, len);
    if (!bytes) return failed(TreeEncodeError::io(bytes.error()));
    if (encode() != want) return mismatch();
  }
  for (const auto& it : inner) {
    if (it.kind == trellane::EncodedItem::Kind::Parent) {
      out.push_back(EncodedItem{EncodedItem::Parent{it.node, it.pair}});
    } else {
      const auto at = static_cast<std::size_t>(it.data.data() - bytes->span().data());
      out.push_back(EncodedItem{EncodedItem::Leaf{it.offset, bytes->slice(at, it.data.size())}});
    }
  }
  return std::nullopt;
}

}  // namespace

std::string range_set_text(const trellane::ChunkRangeSet& ranges) {
  const auto b = ranges.view();
  std::string out = "RangeSet{";
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i > 0) out += ", ";
    out += std::to_string(b[i]) + "..";
    if (i + 1 < b.size()) out += std::to_string(b[i + 1]);
  }
  return out + "}";
}

asio::awaitable<void> encode_verified_ranges(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                             meta::MetaDb db, api::blobs::ExportTrellaneRequest request,
                                             platform::async::Sender<EncodedItem> tx) {
  KESTRUNE_TRACE(kExportTrellaneTarget, "(" + api::blobs::request_debug(request) + ", " + api::channel_debug(tx) + ")");
  auto load = load_trellane_file_state(handle, ctx, db);
  co_await std::move(load);
  auto size = handle->current_size();
  if (!size) {
    auto send = tx.send(failed(TreeEncodeError::io(size.error())));
    (void)co_await std::move(send);
    co_return;
  }
  // A partial blob whose size no verified leaf has told yet: nothing can be said about it.
  if (*size == 0 && request.hash != Hash::empty()) co_return;
  KESTRUNE_TRACE(kExportTrellaneTarget, "exporting trellane: " + request.hash.to_hex() + " " + range_set_text(request.ranges) +
                              " size=" + std::to_string(*size));
  {
    auto send = tx.send(EncodedItem{EncodedItem::Size{*size}});
    if (!co_await std::move(send)) co_return;
  }
  if (!request.ranges.view().empty()) {
    const auto truncated = trellane::ChunkRangeSet::from_view(trellane::truncate_ranges(request.ranges.view(), *size));
    trellane::PreOrderChunkIter walk(*size, trellane::kGroupLog, 0, truncated);
    std::vector<trellane::Hash> expected{request.hash.as_bytes()};
    ReadAhead reader(*handle, *size);
    std::vector<EncodedItem> items;
    while (auto item = walk.next()) {
      items.clear();
      StepEnd end = item->is_parent() ? encode_parent(reader, *item, *size, expected, items)
                                      : encode_leaf(reader, *item, expected, items);
      for (auto& out : items) {
        auto send = tx.send(std::move(out));
        if (!co_await std::move(send)) co_return;
      }
      if (end) {
        auto send = tx.send(std::move(*end));
        (void)co_await std::move(send);
        co_return;
      }
    }
  }
  auto send = tx.send(EncodedItem{EncodedItem::Finished{}});
  (void)co_await std::move(send);
}

}  // namespace corvane_blobs::store::fs

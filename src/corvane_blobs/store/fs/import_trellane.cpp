/*
 * Drains a stream of parents and leaves into one blob, writing it in batches. The entry coroutine
 * loads the blob's file state first, then runs the receive loop, then sends the loop's result as
 * the reply. The loop collects items and, beside them, the set of chunks their leaves cover; both
 * are handed over together at each write and start empty again, so a batch never claims chunks of
 * another.
 */
#include "corvane_blobs/store/fs/import_trellane.h"

#include <string>
#include <vector>

#include "corvane_blobs/store/requests/store_message.h"
#include "platform/log/log.h"
#include "trellane/chunk_num.h"
#include "trellane/tree_error.h"

namespace corvane_blobs::store::fs {

using api::blobs::ContentItem;
using api::blobs::LeafItem;
using platform::error::IoError;
using platform::error::IoKind;

namespace {

constexpr const char* kImportTrellaneTarget = "corvane_blobs::store::fs";
std::uint64_t chunks_ceil(std::uint64_t bytes) {
  // Rounds up without adding to `bytes` first, so a value near the 64-bit maximum cannot wrap.
  return bytes / trellane::kChunkSize + (bytes % trellane::kChunkSize != 0 ? 1 : 0);
}

std::string result_debug(const IoResult<void>& r) {
  return r ? "Ok(())" : "Err(" + trellane::io_error_debug(r.error()) + ")";
}

// Adds the chunks of `leaf` to `chunks`; fails when it reaches the last chunk without ending at `size`.
IoResult<void> check_leaf(const LeafItem& leaf, std::uint64_t size, trellane::ChunkRangeSet& chunks) {
  const std::uint64_t o = leaf.offset;
  // Compared by subtraction because the sum on the next line could wrap and make a huge offset
  // look small.
  if (leaf.data.size() > UINT64_MAX - o) return platform::error::unexpected(IoError(IoKind::InvalidData, "invalid size"));
  const std::uint64_t e = o + leaf.data.size();
  const std::uint64_t first = chunks_ceil(o);
  const std::uint64_t end = chunks_ceil(e);
  if (first >= end) return {};
  // An empty blob is treated as having one chunk, which keeps the subtraction from wrapping. With
  // 1024-byte chunks and size 2500, `last` is 2: a leaf from 2048 to 2500 passes, one ending at
  // 2400 also gives `end` 3 but fails, and one ending at 2048 gives `end` 2 and is not held to the
  // size.
  const std::uint64_t last = std::max<std::uint64_t>(chunks_ceil(size), 1) - 1;
  if (first <= last && last < end && e != size) {
    return platform::error::unexpected(IoError(IoKind::InvalidData, "invalid size"));
  }
  chunks.add(first, end);
  return {};
}

asio::awaitable<IoResult<void>> run_import(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                           meta::MetaDb db, std::uint64_t size,
                                           platform::async::Receiver<ContentItem>& items) {
  std::vector<ContentItem> batch;
  trellane::ChunkRangeSet chunks;
  // The batch and its chunks go to the write; both start empty again, the batch with room for as many
  // items as the last one (batches are much alike), so it is not grown item by item.
  auto flush = [&] {
    // Read before the move below, which leaves the size of `batch` unspecified.
    const std::size_t items = batch.size();
    auto write = write_batch(handle, ctx, db, std::move(batch), api::blobs::Bitfield(std::move(chunks), size));
    batch = {};
    batch.reserve(items);
    chunks = {};
    return write;
  };
  for (;;) {
    auto next = items.recv();
    auto item = co_await std::move(next);
    if (!item) break;
    const auto* leaf = std::get_if<LeafItem>(&*item);
    // A parent after a leaf opens a new batch: parent, parent, leaf, leaf, parent, leaf is written
    // as the first four items, then the last two once the stream ends.
    if (!leaf && !batch.empty() && std::holds_alternative<LeafItem>(batch.back())) {
      auto write = flush();
      auto written = co_await std::move(write);
      if (!written) co_return written;
    }
    if (leaf) {
      if (auto ok = check_leaf(*leaf, size, chunks); !ok) co_return ok;
    }
    batch.push_back(std::move(*item));
  }
  if (!batch.empty()) {
    auto write = flush();
    co_return co_await std::move(write);
  }
  co_return IoResult<void>();
}

}  // namespace

asio::awaitable<void> import_trellane(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                      api::blobs::ImportTrellaneRequest request,
                                      platform::async::Receiver<ContentItem> items,
                                      platform::async::OneshotSender<IoResult<void>> reply) {
  KESTRUNE_TRACE(kImportTrellaneTarget, "(" + api::blobs::request_debug(request) + ", " + api::channel_debug(reply) + ", " +
                              api::channel_debug(items) + ")");
  auto load = load_trellane_file_state(handle, ctx, db);
  co_await std::move(load);
  KESTRUNE_TRACE(kImportTrellaneTarget, "importing trellane: " + request.hash.short_text() + " " + std::to_string(request.size) +
                              " bytes");
  auto run = run_import(handle, ctx, db, request.size, items);
  auto result = co_await std::move(run);
  // Logged before the send, which moves the result away.
  KESTRUNE_TRACE(kImportTrellaneTarget, result_debug(result));
  (void)std::move(reply).send(std::move(result));
}

}  // namespace corvane_blobs::store::fs

/*
 * Streams the plain bytes of the requested ranges from a blob into a channel. export_ranges first
 * awaits the loading of the blob's state, then runs send_ranges, which checks each range against
 * one copy of the bitfield, reads it piece by piece and awaits send_data for each piece. A failure
 * in there comes back as an IoResult, and export_ranges turns it into the closing Error item;
 * send_ranges itself sends nothing but Data.
 */
#include "corvane_blobs/store/fs/export_ranges.h"

#include <algorithm>
#include <string>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/export_trellane.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

using ::corvane_blobs::util::Bytes;
using api::blobs::ExportRangesItem;
using api::blobs::kChunkSize;
using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

namespace {

constexpr const char* kExportRangesTarget = "corvane_blobs::store::fs";
// A piece is at most one chunk.
constexpr std::uint64_t kPiece = trellane::kChunkSize;

using RangesSender = platform::async::Sender<ExportRangesItem>;

IoError ranges_gone_error() { return IoError(IoKind::BrokenPipe, "the byte-range receiver is gone"); }

// Borrows tx instead of copying it: send_ranges awaits each call to its end, so its own sender
// outlives this coroutine.
asio::awaitable<IoResult<void>> send_data(RangesSender& tx, std::uint64_t offset, Bytes data) {
  auto op = tx.send(ExportRangesItem{ExportRangesItem::Data{offset, std::move(data)}});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(ranges_gone_error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> send_ranges(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx,
                                            api::blobs::ExportRangesRequest request, RangesSender tx) {
  if (platform::log::detail::level_may_be_enabled(platform::log::Level::Trace) &&
      platform::log::enabled(platform::log::Level::Trace, kExportRangesTarget)) {
    auto size = handle->current_size();
    if (!size) co_return unexpected(std::move(size.error()));
    KESTRUNE_TRACE(kExportRangesTarget, "exporting ranges: " + ctx.hash.to_hex() + " " + range_set_text(request.ranges.ranges) +
                                   " size=" + std::to_string(*size));
  }
  auto present = handle->bitfield();
  if (!present) co_return unexpected(std::move(present.error()));
  const std::uint64_t size = present->size();
  const auto bounds = request.ranges.ranges.view();
  // Bounds come as start, end pairs. With size 2500, the pair 1000, 3000 gives x = 1000 and y =
  // 2500: chunks 0..3 must be present, and the pieces are 1000..2024 and 2024..2500.
  for (std::size_t i = 0; i < bounds.size(); i += 2) {
    const std::uint64_t x = std::min(bounds[i], size);
    // Boundaries out of order count as an empty range at the start.
    const std::uint64_t y = std::max(x, i + 1 < bounds.size() ? std::min(bounds[i + 1], size) : size);
    if (x < y) {
      const std::uint64_t first = x / kChunkSize;
      const std::uint64_t end = api::blobs::chunk_count(y);
      if (!api::blobs::contains_range(present->ranges(), first, end)) {
        co_return unexpected(IoError(IoKind::Other, "missing range: " + range_set_text(trellane::ChunkRangeSet::range(first, end)) +
                                                        ", present: " + present->to_string()));
      }
    }
    std::uint64_t offset = x;
    // The body runs at least once, so an empty range still sends its one item; the test on
    // piece_end spares it the read.
    do {
      const std::uint64_t piece_end = std::min(offset + kPiece, y);
      Bytes bytes;
      if (piece_end > offset) {
        auto read = handle->read_data_at(offset, static_cast<std::size_t>(piece_end - offset));
        if (!read) co_return unexpected(std::move(read.error()));
        bytes = std::move(*read);
      }
      auto send = send_data(tx, offset, std::move(bytes));
      if (auto r = co_await std::move(send); !r) co_return r;
      offset = piece_end;
    } while (offset < y);
  }
  co_return IoResult<void>{};
}

}  // namespace

asio::awaitable<void> export_ranges(std::shared_ptr<BlobFileHandle> handle, StorageContext ctx, meta::MetaDb db,
                                    api::blobs::ExportRangesRequest request, RangesSender tx) {
  KESTRUNE_TRACE(kExportRangesTarget, "(" + api::blobs::request_debug(request) + ", " + api::channel_debug(tx) + ")");
  // Has to finish before send_ranges asks the handle for its bitfield. No result is taken here; a
  // handle that cannot serve reports through that call.
  auto load = load_trellane_file_state(handle, ctx, std::move(db));
  co_await std::move(load);
  // tx is copied, not moved, because the Error item below still needs it.
  auto run = send_ranges(std::move(handle), ctx, std::move(request), tx);
  auto sent = co_await std::move(run);
  if (sent) co_return;
  ExportRangesItem failed{ExportRangesItem::Error{std::move(sent.error())}};
  // The result is dropped: if the receiver is gone, which may be the very error being sent, there
  // is nobody left to tell.
  auto send = tx.send(std::move(failed));
  (void)co_await std::move(send);
}

}  // namespace corvane_blobs::store::fs

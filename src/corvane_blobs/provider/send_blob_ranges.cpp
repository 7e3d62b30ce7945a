#include "corvane_blobs/provider/send_blob_ranges.h"

#include <array>
#include <variant>

#include "corvane_blobs/util/stream.h"

namespace corvane_blobs::provider {

using api::ExportTrellaneError;
using api::blobs::EncodedItem;
using platform::error::unexpected;

asio::awaitable<SendResult> send_blob_ranges(SendSide& side, const api::StoreClient& store, format::Hash hash,
                                             trellane::ChunkRangeSet ranges, std::uint64_t index) {
  auto open = co_await store.call_items(api::blobs::ExportTrellaneRequest{hash, std::move(ranges)}, kExportItemBuffer);
  if (!open) co_return unexpected(api::convert_api_error(std::move(open.error())));
  // The store reads ahead on its own thread: it is woken to refill half the buffer at a time.
  open->wake_senders_at(kExportItemBuffer / 2);
  co_return co_await send_export_items(side, std::move(*open), hash, index);
}

asio::awaitable<SendResult> send_export_items(SendSide& side, platform::async::Receiver<EncodedItem> items,
                                              format::Hash hash, std::uint64_t index) {
  for (;;) {
    std::optional<EncodedItem> item = co_await items.recv();
    if (!item) {
      co_return unexpected(api::convert_api_error(
          api::RpcError::item_recv(platform::error::Error("the export ended before its last item"))));
    }
    if (auto* size = std::get_if<EncodedItem::Size>(&item->value)) {
      auto started = side.tracker.transfer_started(index, hash, size->size);
      co_await std::move(started);
      std::array<std::uint8_t, 8> le{};
      for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(size->size >> (8 * i));
      auto wrote = co_await util::send_stream_write_slice(side.stream, le);
      if (!wrote) co_return unexpected(api::export_error_io(std::move(wrote.error())));
      side.other_bytes_written += le.size();
    } else if (auto* parent = std::get_if<EncodedItem::Parent>(&item->value)) {
      auto wrote = co_await util::send_stream_write_slice(side.stream, parent->pair);
      if (!wrote) co_return unexpected(api::export_error_io(std::move(wrote.error())));
      side.other_bytes_written += parent->pair.size();
    } else if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item->value)) {
      // The stream takes the store's buffer over (no copy) and keeps it until the peer acknowledged it.
      auto write = util::send_stream_write_shared(side.stream, leaf->data.buffer(), leaf->data.span());
      auto wrote = co_await std::move(write);
      if (!wrote) co_return unexpected(api::export_error_io(std::move(wrote.error())));
      side.payload_bytes_written += leaf->data.size();
      auto progress = side.tracker.transfer_progress(leaf->offset + leaf->data.size());
      if (!progress) co_return unexpected(api::VerifiedExportError::client(std::move(progress.error())));
      if (side.tracker.has_throttle()) {
        auto leave = co_await side.tracker.throttle(leaf->data.size());
        if (!leave) co_return unexpected(api::VerifiedExportError::client(std::move(leave.error())));
      }
    } else if (auto* failed = std::get_if<EncodedItem::Failed>(&item->value)) {
      co_return unexpected(api::export_error_inner(std::move(failed->error)));
    } else {
      co_return SendResult{};  // Finished
    }
  }
}

}  // namespace corvane_blobs::provider

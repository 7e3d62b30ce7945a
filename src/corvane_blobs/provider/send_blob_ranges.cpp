#include "corvane_blobs/provider/send_blob_ranges.h"

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "corvane_blobs/util/stream.h"

namespace corvane_blobs::provider {

using api::ExportTrellaneError;
using api::blobs::EncodedItem;
using platform::error::unexpected;

asio::awaitable<SendResult> send_blob_ranges(SendSide& side, const api::StoreClient& store, format::Hash hash,
                                             trellane::ChunkRangeSet ranges, std::uint64_t index) {
  auto call = store.call_items(api::blobs::ExportTrellaneRequest{hash, std::move(ranges)}, kExportItemBuffer);
  auto open = co_await std::move(call);
  if (!open) co_return unexpected(api::convert_api_error(std::move(open.error())));
  // The store reads ahead on its own thread: it is woken to refill half the buffer at a time.
  open->wake_senders_at(kExportItemBuffer / 2);
  auto send = send_export_items(side, std::move(*open), hash, index);
  co_return co_await std::move(send);
}

namespace {

bool is_tree_item(const EncodedItem& item) {
  return std::holds_alternative<EncodedItem::Parent>(item.value) || std::holds_alternative<EncodedItem::Leaf>(item.value);
}

// Parents and leaves that have arrived go out in one stream write: a write of its own per item
// costs more than the item (a wait on the endpoint's lock and a coroutine each).
constexpr std::size_t kMaxItemsPerWrite = kExportItemBuffer;

}  // namespace

asio::awaitable<SendResult> send_export_items(SendSide& side, platform::async::Receiver<EncodedItem> items,
                                              format::Hash hash, std::uint64_t index) {
  std::vector<EncodedItem> batch;
  std::vector<platform::quic::driver::SendStream::Slice> slices;
  std::optional<EncodedItem> next;  // taken from the channel, not sent yet
  for (;;) {
    std::optional<EncodedItem> item = std::move(next);
    next.reset();
    if (!item) {
      auto recv = items.recv();
      item = co_await std::move(recv);
    }
    if (!item) {
      co_return unexpected(api::convert_api_error(
          api::RpcError::item_recv(platform::error::Error("the export ended before its last item"))));
    }
    if (auto* size = std::get_if<EncodedItem::Size>(&item->value)) {
      auto started = side.tracker.transfer_started(index, hash, size->size);
      co_await std::move(started);
      std::array<std::uint8_t, 8> le{};
      for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(size->size >> (8 * i));
      auto write = util::send_stream_write_slice(side.stream, le);
      auto wrote = co_await std::move(write);
      if (!wrote) co_return unexpected(api::export_error_io(std::move(wrote.error())));
      side.other_bytes_written += le.size();
      continue;
    }
    if (auto* failed = std::get_if<EncodedItem::Failed>(&item->value))
      co_return unexpected(api::export_error_inner(std::move(failed->error)));
    if (!is_tree_item(*item)) co_return SendResult{};  // Finished
    batch.clear();
    batch.push_back(std::move(*item));
    // A transfer whose consumer hears of every leaf (and may end it after any, or throttle it) takes
    // the items one at a time, so nothing goes out after a leaf the consumer stopped at.
    const bool one_by_one = side.tracker.reporting() || side.tracker.has_throttle();
    while (!one_by_one && batch.size() < kMaxItemsPerWrite) {
      auto more = items.try_recv();
      if (!more) break;  // none waiting, or the end: the next recv tells which
      if (!is_tree_item(*more)) {
        next = std::move(*more);
        break;
      }
      batch.push_back(std::move(*more));
    }
    slices.clear();
    for (const EncodedItem& it : batch) {
      if (auto* parent = std::get_if<EncodedItem::Parent>(&it.value)) {
        slices.push_back({nullptr, parent->pair});
      } else {
        // The stream takes the store's buffer over (no copy) and keeps it until the peer acknowledged it.
        const auto& leaf = std::get<EncodedItem::Leaf>(it.value);
        slices.push_back({leaf.data.buffer(), leaf.data.span()});
      }
    }
    auto write = side.stream.write_all_slices(slices);
    auto wrote = co_await std::move(write);
    if (!wrote) co_return unexpected(api::export_error_io(util::stream_error_to_io_error(wrote.error())));
    for (const EncodedItem& it : batch) {
      if (auto* parent = std::get_if<EncodedItem::Parent>(&it.value)) {
        side.other_bytes_written += parent->pair.size();
        continue;
      }
      const auto& leaf = std::get<EncodedItem::Leaf>(it.value);
      side.payload_bytes_written += leaf.data.size();
      auto progress = side.tracker.transfer_progress(leaf.offset + leaf.data.size());
      if (!progress) co_return unexpected(api::VerifiedExportError::client(std::move(progress.error())));
      if (side.tracker.has_throttle()) {
        auto throttle = side.tracker.throttle(leaf.data.size());
        auto leave = co_await std::move(throttle);
        if (!leave) co_return unexpected(api::VerifiedExportError::client(std::move(leave.error())));
      }
    }
  }
}

}  // namespace corvane_blobs::provider

/*
 * Drains a verified export of all chunks into a list of leaf buffers and joins them only once the
 * end item has arrived.
 */
#include "corvane_blobs/api/blobs/read_blob_bytes.h"

#include <cstring>
#include <vector>

namespace corvane_blobs::api::blobs {

using platform::error::unexpected;

namespace {

Bytes join(std::vector<Bytes> leaves) {
  if (leaves.empty()) return Bytes();
  if (leaves.size() == 1) return std::move(leaves.front());
  std::size_t total = 0;
  for (const auto& leaf : leaves) total += leaf.size();
  // The full size is known before copying, so there is one allocation: leaves of 16384 and 100
  // bytes give 16484, the second landing at offset 16384.
  std::vector<std::uint8_t> out(total);
  std::size_t at = 0;
  for (const auto& leaf : leaves) {
    std::memcpy(out.data() + at, leaf.span().data(), leaf.size());
    at += leaf.size();
  }
  return Bytes(std::move(out));
}

}  // namespace

asio::awaitable<platform::error::Result<Bytes, VerifiedExportError>> read_blob_bytes(StoreClient client, Hash hash) {
  VerifiedExportHandle handle =
      client.export_trellane(ExportTrellaneRequest{hash, ChunkRangeSet::all()}, StoreClient::kReplyCapacity);
  auto open = std::move(handle).open();
  auto opened = co_await std::move(open);
  if (!opened) co_return unexpected(convert_api_error(std::move(opened.error())));
  std::vector<Bytes> leaves;
  for (;;) {
    auto recv = opened->recv();
    auto item = co_await std::move(recv);
    if (!item) co_return unexpected(export_error_io(unexpected_end_of_stream()));
    // Items that match no branch are passed over. Leaf offsets are not consulted, so the result
    // relies on the store sending leaves in offset order.
    if (auto* leaf = std::get_if<EncodedItem::Leaf>(&item->value)) {
      leaves.push_back(std::move(leaf->data));
    } else if (auto* failed = std::get_if<EncodedItem::Failed>(&item->value)) {
      // Returning here drops the leaves gathered so far together with the receiver.
      co_return unexpected(export_error_inner(std::move(failed->error)));
    } else if (std::holds_alternative<EncodedItem::Finished>(item->value)) {
      break;
    }
  }
  co_return join(std::move(leaves));
}

}  // namespace corvane_blobs::api::blobs

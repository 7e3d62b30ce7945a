/*
 * Opens an export and reads its items in a loop until one of them, or the end of the stream,
 * settles the result.
 */
#include "corvane_blobs/api/blobs/export_path.h"

namespace corvane_blobs::api::blobs {

using platform::error::unexpected;

asio::awaitable<platform::error::Result<std::uint64_t, BlobApiError>> await_export_path(ExportPathProgress progress) {
  auto open = std::move(progress).open();
  auto opened = co_await std::move(open);
  if (!opened) co_return unexpected(BlobApiError::rpc(std::move(opened.error())));
  std::optional<std::uint64_t> size;
  for (;;) {
    auto recv = opened->recv();
    auto item = co_await std::move(recv);
    if (!item) co_return unexpected(BlobApiError::inner(unexpected_end_of_stream()));
    // An item that matches none of the three branches is passed over and the loop reads the next
    // one.
    if (auto* known = std::get_if<ExportPathItem::SizeKnown>(&item->value)) {
      size = known->size;
    } else if (std::holds_alternative<ExportPathItem::Finished>(item->value)) {
      // Without a size there is nothing to return, so this counts as a stream cut short.
      if (!size) co_return unexpected(BlobApiError::inner(unexpected_end_of_stream()));
      co_return *size;
    } else if (auto* failed = std::get_if<ExportPathItem::Failed>(&item->value)) {
      co_return unexpected(BlobApiError::inner(std::move(failed->error)));
    }
  }
}

}  // namespace corvane_blobs::api::blobs

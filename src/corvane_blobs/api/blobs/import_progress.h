#pragma once
// `ImportProgress`: the handle of an import (`StoreClient::import_bytes`, `import_path`), and
// `await_import_done`, which drives it to the import's temp tag.
//
// The handle is made at once and does nothing until its first `next()`, which delivers the request
// with a progress stream of 32 items. It then yields the store's items unchanged, in the order the
// store sent them, until the store closes the stream:
//   SizeKnown, Copied..., CopyFinished, OutboardHashed..., then Finished (the temp tag) or Failed.
// A request that cannot be delivered yields one `Failed` item and the end: the store has stopped
// (kind broken pipe), or, for a channel to another process, the channel's own I/O error (a message
// too large: kind invalid data). The stream does not end by itself after `Finished` or `Failed`; it
// ends when the store closes it, and users stop at the end.
//
// Dropping the handle, before or after its first `next()`, abandons the import: nothing is sent, or
// the progress stream's receiver goes and the store's next send on it fails. One task drives a handle.

#include <optional>

#include "corvane_blobs/api/blob_api_error.h"
#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/api/rpc_error.h"
#include "corvane_blobs/store/requests/store_message.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"

namespace corvane_blobs::api::blobs {

namespace asio = platform::async::asio;

class ImportProgress {
 public:
  using Pending = asio::awaitable<RpcResult<platform::async::Receiver<ImportProgressItem>>>;

  // `inbox`: the client the import was made from (kept for the calls that follow an import);
  // `pending`: the lazy call that delivers the request.
  ImportProgress(platform::async::Sender<StoreMessage> inbox, Pending pending)
      : inbox_(std::move(inbox)), pending_(std::move(pending)) {}
  ImportProgress(ImportProgress&&) noexcept = default;
  ImportProgress& operator=(ImportProgress&&) noexcept = default;

  // The next item, or nullopt at the end (and on every call after it). Resumes on the caller's
  // executor.
  asio::awaitable<std::optional<ImportProgressItem>> next();

  // The store inbox of the client this import was made from.
  const platform::async::Sender<StoreMessage>& inbox() const noexcept { return inbox_; }

 private:
  platform::async::Sender<StoreMessage> inbox_;
  std::optional<Pending> pending_;
  std::optional<platform::async::Receiver<ImportProgressItem>> items_;
};

// Drives `progress` to its end: the temp tag of `Finished`, `Inner` with the error of `Failed`, or
// `Inner` with "unexpected end of stream" when the stream ends without either. Progress items are
// skipped; items after the final one are dropped with the handle.
asio::awaitable<platform::error::Result<TempTag, BlobApiError>> await_import_done(ImportProgress progress);

// The I/O error an import reports when its request cannot be delivered: kind broken pipe for a store
// that has stopped, the write's own error for a failed write, kind invalid data around any other
// failure; the failure stays the cause where it is not the error itself.
platform::error::IoError import_error_from_rpc(RpcError failure);

}  // namespace corvane_blobs::api::blobs

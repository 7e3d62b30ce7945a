#pragma once
// The handles of the store's reading operations (`StoreClient::export_path`, `export_trellane`,
// `observe`, `list_blobs`): a request not sent yet, which resolves to the receiver of its reply
// stream.
//
// A handle is made at once and does nothing: its request reaches the store's inbox only when
// `open()` is first awaited. Dropping the handle before that sends nothing; dropping the receiver
// later tells the store that nobody listens any more (its next send on the stream fails).

#include <utility>

#include "corvane_blobs/store/requests/requests.h"
#include "corvane_blobs/api/rpc_error.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"

namespace corvane_blobs::api::blobs {

namespace asio = platform::async::asio;

template <class T>
class PendingItems {
 public:
  using Item = T;
  using Pending = asio::awaitable<RpcResult<platform::async::Receiver<T>>>;

  // `pending`: the lazy call that delivers the request and yields its reply stream.
  explicit PendingItems(Pending pending) : pending_(std::move(pending)) {}
  PendingItems(PendingItems&&) noexcept = default;
  PendingItems& operator=(PendingItems&&) noexcept = default;

  // Delivers the request (waiting while the store's inbox is full) and gives the reply stream's
  // receiver, or `RpcError::send` when the store has stopped. Resumes on the awaiting coroutine's
  // executor. Consumes the handle.
  Pending open() && { return std::move(pending_); }

 private:
  Pending pending_;
};

// Export to a path: `ExportPathItem`s (await_export_path in export_path.h).
using ExportPathProgress = PendingItems<ExportPathItem>;
// Verified export: `EncodedItem`s (read_blob_bytes in read_blob_bytes.h).
using VerifiedExportHandle = PendingItems<EncodedItem>;
// Observation: the blob's `Bitfield` now, then on every change (observe.h).
using ObserveHandle = PendingItems<Bitfield>;
// Every stored blob's hash.
using BlobListHandle = PendingItems<IoResult<Hash>>;

}  // namespace corvane_blobs::api::blobs

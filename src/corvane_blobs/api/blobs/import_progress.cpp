/*
 * Delivers an import request on first use, then passes on the store's items; a helper waits for
 * the final tag. The handle goes from pending_ to items_ to neither, and next() picks its work by
 * which is set. A delivery failure becomes an ordinary Failed item, so users handle it where they
 * handle a store failure.
 */
#include "corvane_blobs/api/blobs/import_progress.h"

namespace corvane_blobs::api::blobs {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

IoError import_error_from_rpc(RpcError failure) {
  switch (failure.kind()) {
    case RpcErrorKind::Send: {
      IoError io(IoKind::BrokenPipe, failure.display());
      io.set_cause(std::move(failure));
      return io;
    }
    case RpcErrorKind::Write:
      // The I/O cause is copied out without its RPC wrapper; a write failure that has none ends up
      // as InvalidData below.
      if (const IoError* cause = failure.io_cause()) return *cause;
      break;
    default:
      break;
  }
  IoError io(IoKind::InvalidData, failure.display());
  io.set_cause(std::move(failure));
  return io;
}

asio::awaitable<std::optional<ImportProgressItem>> ImportProgress::next() {
  if (pending_) {
    Pending pending = std::move(*pending_);
    // Cleared before the wait, so delivery is tried once; if it fails, items_ stays empty and the
    // next call reports the end.
    pending_.reset();
    auto opened = co_await std::move(pending);
    if (!opened) {
      ImportProgressItem failed{ImportProgressItem::Failed{import_error_from_rpc(std::move(opened.error()))}};
      co_return std::optional<ImportProgressItem>(std::move(failed));
    }
    items_.emplace(std::move(*opened));
  }
  if (!items_) co_return std::nullopt;
  auto recv = items_->recv();
  auto item = co_await std::move(recv);
  if (!item) items_.reset();
  co_return item;
}

asio::awaitable<platform::error::Result<TempTag, BlobApiError>> await_import_done(ImportProgress progress) {
  for (;;) {
    auto next = progress.next();
    auto item = co_await std::move(next);
    if (!item) co_return unexpected(BlobApiError::inner(unexpected_end_of_stream()));
    if (auto* done = std::get_if<ImportProgressItem::Finished>(&item->value)) co_return std::move(done->tag);
    if (auto* failed = std::get_if<ImportProgressItem::Failed>(&item->value)) {
      co_return unexpected(BlobApiError::inner(std::move(failed->error)));
    }
  }
}

}  // namespace corvane_blobs::api::blobs

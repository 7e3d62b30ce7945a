/*
 * Sends progress items to an import's requester and turns channel failures into one broken pipe
 * error, so callers handle a single failure whichever send they used. The typed senders wrap their
 * item and go through the waiting send; the try-send returns at once. The yield is separate from
 * the channel and gives long loops a point to let other work in.
 */
#include "corvane_blobs/store/fs/import/progress.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_blobs::store::fs::import {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::unexpected;

IoError progress_gone_error() { return IoError(IoKind::BrokenPipe, "the import's progress receiver is gone"); }

asio::awaitable<IoResult<void>> send_progress(ProgressSender& progress, ImportProgressItem item) {
  auto op = progress.send(std::move(item));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(progress_gone_error());
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> send_size_known(ProgressSender& progress, std::uint64_t size) {
  auto op = send_progress(progress, ImportProgressItem{ImportProgressItem::SizeKnown{size}});
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> send_copy_finished(ProgressSender& progress) {
  auto op = send_progress(progress, ImportProgressItem{ImportProgressItem::CopyFinished{}});
  co_return co_await std::move(op);
}

asio::awaitable<IoResult<void>> send_copied(ProgressSender& progress, std::uint64_t offset) {
  auto op = send_progress(progress, ImportProgressItem{ImportProgressItem::Copied{offset}});
  co_return co_await std::move(op);
}

IoResult<void> try_send_progress(const ProgressSender& progress, ImportProgressItem item) {
  auto r = progress.try_send(std::move(item));
  // Only a closed channel becomes an error; any other failed try-send falls through to success, so
  // a lost report does not stop an import.
  if (!r && r.error().kind == platform::async::TrySendErrorKind::Closed) return unexpected(progress_gone_error());
  return {};
}

asio::awaitable<void> yield_to_runtime() {
  auto ex = co_await asio::this_coro::executor;
  // A post queues the resumption instead of continuing inline, so handlers already waiting on this
  // executor get their turn first.
  auto op = asio::post(ex, asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace corvane_blobs::store::fs::import

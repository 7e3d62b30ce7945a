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
  auto r = co_await progress.send(std::move(item));
  if (!r) co_return unexpected(progress_gone_error());
  co_return IoResult<void>{};
}

IoResult<void> try_send_progress(const ProgressSender& progress, ImportProgressItem item) {
  auto r = progress.try_send(std::move(item));
  if (!r && r.error().kind == platform::async::TrySendErrorKind::Closed) return unexpected(progress_gone_error());
  return {};
}

asio::awaitable<void> yield_to_runtime() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace corvane_blobs::store::fs::import

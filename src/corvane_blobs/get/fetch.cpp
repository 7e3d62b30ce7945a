/*
 * Asks the store what it already holds of the content and lets that answer choose the outcome:
 * zero stats, a failure before any stream is opened, or a get of the remainder. These steps run as
 * the operation behind the returned handle.
 */
#include "corvane_blobs/get/fetch.h"

#include "corvane_blobs/get/execute_get.h"

#include "corvane_blobs/api/blobs/local_state.h"

namespace corvane_blobs::get {

namespace {

namespace asio = boost::asio;

asio::awaitable<platform::error::Result<Stats, GetError>> run_fetch(
    api::StoreClient store, corvane::Connection connection, format::HashAndFormat content,
    platform::async::Sender<GetProgressItem> progress, std::shared_ptr<SizeBound> bound) {
  auto look = store.local_state(protocol::GetRequest::from_content(content));
  auto local = co_await std::move(look);
  if (!local) co_return platform::error::unexpected(GetError::make(GetErrorKind::LocalFailure, std::move(local.error())));
  // Must precede the `missing()` test: with complete content gone from here on, an empty
  // `missing()` can only mean a request too big to send.
  if (local->is_complete()) co_return Stats{};
  if (!local->missing()) {
    // The request for what is missing would be refused by the get's own size check.
    co_return platform::error::unexpected(
        GetError::make(GetErrorKind::ConnectedNext, RequestWriteError::request_too_big()));
  }
  auto get = execute_get(std::move(store), std::move(connection), *local->missing(), std::move(progress), std::move(bound));
  co_return co_await std::move(get);
}

}  // namespace

GetProgress fetch(api::StoreClient store, corvane::Connection connection, format::HashAndFormat content,
                  std::shared_ptr<SizeBound> bound) {
  return make_get_progress([store = std::move(store), connection = std::move(connection), content,
                            bound = std::move(bound)](platform::async::Sender<GetProgressItem> progress) {
    // The parameters are taken by value, so the coroutine frame owns its copies and does not
    // depend on this lambda's captures while suspended.
    return run_fetch(store, connection, content, std::move(progress), bound);
  });
}

}  // namespace corvane_blobs::get

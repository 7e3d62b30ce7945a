#include "corvane_blobs/api/store_client.h"

#include "platform/log/log.h"

namespace corvane_blobs::api {

namespace {
asio::awaitable<RpcResult<void>> shutdown_call(asio::awaitable<RpcResult<std::monostate>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(std::move(reply.error()));
  co_return RpcResult<void>{};
}
asio::awaitable<RpcResult<ImportTrellaneHandle>> open_import(
    asio::awaitable<RpcResult<std::pair<platform::async::Sender<blobs::ContentItem>,
                                        platform::async::OneshotReceiver<blobs::IoResult<void>>>>>
        call) {
  auto opened = co_await std::move(call);
  if (!opened) co_return platform::error::unexpected(std::move(opened.error()));
  co_return ImportTrellaneHandle{std::move(opened->first), std::move(opened->second)};
}
}  // namespace

asio::awaitable<RpcResult<ImportTrellaneHandle>> StoreClient::import_trellane(blobs::ImportTrellaneRequest request,
                                                                              std::size_t capacity) const {
  KESTRUNE_TRACE("corvane_blobs::api", blobs::request_debug(request));
  return open_import(StoreClient(*this).call_updates(std::move(request), capacity));
}

asio::awaitable<RpcResult<void>> StoreClient::shutdown() const { return shutdown_call(call_once(blobs::ShutdownRequest{})); }

}  // namespace corvane_blobs::api

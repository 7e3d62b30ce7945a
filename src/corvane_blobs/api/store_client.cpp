#include "corvane_blobs/api/store_client.h"

namespace corvane_blobs::api {

namespace {
asio::awaitable<RpcResult<void>> shutdown_call(asio::awaitable<RpcResult<std::monostate>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return platform::error::unexpected(std::move(reply.error()));
  co_return RpcResult<void>{};
}
}  // namespace

asio::awaitable<RpcResult<void>> StoreClient::shutdown() const { return shutdown_call(call_once(blobs::ShutdownRequest{})); }

}  // namespace corvane_blobs::api

#include "core/receive_services.h"

#include "core/blob_store.h"
#include "core/device_endpoint.h"
#include "core/feature_flags.h"
#include "core/warp.h"
#include "platform/async/runtime.h"

namespace core {

ReceiveServices process_receive_services() {
  ReceiveServices s;
  s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    auto* rt = platform::async::Runtime::current();
    auto bind = core::bind_endpoint(*rt);
    co_return co_await std::move(bind);
  };
  s.open_store = []() -> asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>> {
    auto open = open_blob_store();
    co_return co_await std::move(open);
  };
  s.fetch = [](corvane_blobs::api::StoreClient, corvane::Connection, corvane_blobs::format::HashAndFormat,
               std::function<void(std::uint64_t)>) -> asio::awaitable<platform::error::Result<std::uint64_t>> {
    co_return platform::error::unexpected(platform::error::Error("fetching is not available in this build yet"));
  };
  s.speed_hud = [] { return is_feature_enabled("speed_hud"); };
  s.start_warp = [](const std::filesystem::path& output) { start_warp(output); };
  return s;
}

}  // namespace core

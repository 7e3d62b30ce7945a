#include "core/receive_services.h"

#include "core/blob_store.h"
#include "core/device_endpoint.h"
#include "core/cloud/feature_flags.h"
#include "core/warp.h"
#include "corvane_blobs/get/fetch.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace core {

ReceiveServices process_receive_services() {
  ReceiveServices s;
  s.bind_endpoint = []() -> asio::awaitable<platform::error::Result<corvane::Endpoint>> {
    auto* rt = platform::async::Runtime::current();
    // The endpoint's driver (every packet's protection and the connection's state) runs on the worker
    // that binds it, and the fetch (stream reads, hashing, the hand-off to the store) on the caller.
    // Called from the main routine, the bind lands on a worker of its own; called from a worker (the
    // inbox's downloads), it is bound on the next one, so one download keeps two cores busy there too
    // instead of queueing both halves on one.
    const std::optional<std::size_t> here = rt->current_worker();
    if (!here || rt->worker_count() < 2) {
      auto bind = core::bind_endpoint(*rt);
      co_return co_await std::move(bind);
    }
    auto task = platform::async::spawn(*rt, core::bind_endpoint(*rt), platform::async::Placement::worker(*here + 1));
    auto join = task.join();
    auto joined = co_await std::move(join);
    if (!joined) co_return platform::error::unexpected(platform::error::Error("binding the endpoint: " + joined.error().message()));
    co_return std::move(*joined);
  };
  s.open_store = []() -> asio::awaitable<platform::error::Result<corvane_blobs::api::StoreClient>> {
    auto open = open_blob_store();
    co_return co_await std::move(open);
  };
  s.fetch = [](corvane_blobs::api::StoreClient store, corvane::Connection connection,
               corvane_blobs::format::HashAndFormat content,
               std::function<void(std::uint64_t)> progress, std::shared_ptr<corvane_blobs::get::SizeBound> bound)
      -> asio::awaitable<platform::error::Result<std::uint64_t>> {
    auto get = corvane_blobs::get::fetch(std::move(store), std::move(connection), content, std::move(bound));
    auto items = std::move(get).into_stream();
    while (true) {
      auto next = items.next();
      auto item = co_await std::move(next);
      if (!item) break;
      if (auto* p = std::get_if<corvane_blobs::get::GetProgressItem::Progress>(&item->value)) {
        progress(p->payload_bytes_read);
      } else if (auto* done = std::get_if<corvane_blobs::get::GetProgressItem::Done>(&item->value)) {
        co_return done->stats.counters.payload_bytes_read;
      } else if (auto* err = std::get_if<corvane_blobs::get::GetProgressItem::Error>(&item->value)) {
        co_return platform::error::unexpected(std::move(err->error));
      }
    }
    co_return platform::error::unexpected(platform::error::Error("stream closed without result"));
  };
  s.speed_hud = [] { return cloud::is_feature_enabled("speed_hud"); };
  s.start_warp = [](const std::filesystem::path& output) { start_warp(output); };
  return s;
}

}  // namespace core

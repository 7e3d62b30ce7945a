// A device in a test namespace whose router serves one ALPN with one handler, on a runtime whose threads
// live in that namespace, until the object is dropped. `addr()` is empty when the namespace could not be
// entered or the endpoint not bound.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "corvane/endpoint_builder.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/runtime.h"
#include "support/net/namespace.h"

namespace test_support::core {

class ServingPeer {
 public:
  ServingPeer(const net::Namespace& ns, std::string alpn, std::unique_ptr<corvane::protocol::ProtocolHandler> handler) {
    std::promise<std::optional<corvane::EndpointAddr>> addr;
    auto got = addr.get_future();
    thread_ = std::thread([this, &ns, alpn = std::move(alpn), handler = std::move(handler), addr = std::move(addr)]() mutable {
      auto entered = ns.enter();
      if (!entered) {
        addr.set_value(std::nullopt);
        return;
      }
      auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
      {
        corvane::EndpointBuilder builder;
        builder.set_default_crypto_provider();
        auto ep = rt->block_on(std::move(builder).bind(*rt));
        if (!ep) {
          addr.set_value(std::nullopt);
          rt->shutdown();
          return;
        }
        corvane::protocol::ProtocolRouterBuilder b(*ep);
        b.add_handler(alpn, std::move(handler));
        auto router = rt->block_on(
            [](corvane::protocol::ProtocolRouterBuilder b) -> platform::async::asio::awaitable<corvane::protocol::ProtocolRouter> {
              co_return std::move(b).spawn();
            }(std::move(b)));
        for (int i = 0; i < 500 && ep->addr().addrs.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        addr.set_value(ep->addr());
        stop_.get_future().wait();
        rt->block_on(router.shutdown());
        rt->block_on(ep->close());
      }
      rt->shutdown();
    });
    addr_ = got.get();
  }
  ServingPeer(const ServingPeer&) = delete;
  ServingPeer& operator=(const ServingPeer&) = delete;
  ~ServingPeer() {
    stop_.set_value();
    thread_.join();
  }
  const std::optional<corvane::EndpointAddr>& addr() const { return addr_; }

 private:
  std::promise<void> stop_;
  std::thread thread_;
  std::optional<corvane::EndpointAddr> addr_;
};

}  // namespace test_support::core

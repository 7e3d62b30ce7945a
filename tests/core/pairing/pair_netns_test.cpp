// The requester's connect bounds on a real network: two namespaces joined by a veth pair, the showing
// device in one, the requester in the other, each with a runtime whose threads live in its namespace.
// Needs root: without it every test fails with the namespace helper's message.
#include "core/pairing/request_pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/pairing/pair_handler.h"
#include "core/scratch.h"
#include "core/serving_peer_netns.h"
#include "core/signal/address_code.h"
#include "corvane/endpoint_builder.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"
#include "support/net/namespace.h"

namespace core::pairing {
namespace {

namespace async = platform::async;
using corvane::Connection;
using corvane::Endpoint;
using platform::error::Result;
using test_support::net::Namespace;
using test_support::net::VethPair;
using namespace std::chrono_literals;

corvane::EndpointBuilder builder() {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  return b;
}

// Serves nothing but the blob protocol's ALPN.
class BlobsOnly final : public corvane::protocol::ProtocolHandler {
 public:
  std::string debug() const override { return "BlobsOnly"; }
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    connection.close(0, "done");
    return done();
  }

 private:
  static asio::awaitable<Result<void, corvane::AcceptError>> done() { co_return Result<void, corvane::AcceptError>{}; }
};

// The showing device: serves one ALPN with one handler until released.
using Shower = test_support::core::ServingPeer;

// request_pairing from a fresh endpoint in `ns` to `to`, on `clock`, run on a thread of its own.
std::future<PairingResult<PairingExchange>> request_from(const Namespace& ns, corvane::EndpointAddr to,
                                                         async::Clock* clock) {
  return std::async(std::launch::async, [&ns, to, clock]() -> PairingResult<PairingExchange> {
    auto entered = ns.enter();
    if (!entered) return tl::unexpected(PairingError(PairingErrorKind::Passed, entered.error().message()));
    auto rt = async::Runtime::create({.worker_threads = 2}).value();
    PairingResult<PairingExchange> out = tl::unexpected(PairingError(PairingErrorKind::Passed, "no bind"));
    {
      auto ep = rt->block_on(builder().bind(*rt));
      if (ep) {
        PairRequest request{"Laptop", signal::make_address_code(ep->addr()), "0123456789abcdef0123"};
        out = rt->block_on(request_pairing(*ep, to, request, clock));
        rt->block_on(ep->close());
      }
    }
    rt->shutdown();
    return out;
  });
}

std::unique_ptr<VethPair> make_pair() {
  auto p = VethPair::create();
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

TEST(RequestPairingNetns, AShowerWhosePacketsAreDroppedGivesTheFifteenSecondText) {
  core_test::ScratchHome home;
  auto pair = make_pair();
  Shower shower(pair->b(), std::string(kPairAlpn), std::make_unique<PairHandler>());
  ASSERT_TRUE(shower.addr() && !shower.addr()->addrs.empty());
  auto dropped = pair->b().sh(
      "nft add table inet kst && nft add chain inet kst in \"{ type filter hook input priority 0; policy accept; }\" && "
      "nft add rule inet kst in meta l4proto udp drop");
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
  async::testing::VirtualClock clock;
  auto pending = request_from(pair->a(), *shower.addr(), &clock);
  for (int i = 0; i < 500 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(clock.pending_timers(), 1u);
  clock.advance(14s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PairingErrorKind::NoAnswer);
  EXPECT_EQ(r.error().report(), "Error: the other device did not answer (is the QR still on screen?)");
}

TEST(RequestPairingNetns, AnEndpointWithoutThePairingAlpnCannotBeReachedWellBeforeTheBound) {
  core_test::ScratchHome home;
  auto pair = make_pair();
  Shower shower(pair->b(), std::string(corvane_blobs::protocol::kBlobsAlpn), std::make_unique<BlobsOnly>());
  ASSERT_TRUE(shower.addr() && !shower.addr()->addrs.empty());
  async::testing::VirtualClock clock;  // never advanced: the refusal comes on its own
  const auto start = std::chrono::steady_clock::now();
  auto pending = request_from(pair->a(), *shower.addr(), &clock);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PairingErrorKind::Unreachable);
  EXPECT_EQ(r.error().message(), "could not reach the other device");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(dynamic_cast<const corvane::ConnectError*>(r.error().cause()), nullptr) << r.error().report();
}

}  // namespace
}  // namespace core::pairing

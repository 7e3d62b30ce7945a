// `turbo_connect` on a real network: two namespaces joined by a veth pair, a sender's endpoint in one
// and the fetching endpoint in the other, each on a runtime whose threads live in its namespace.
// Needs root: without it every test fails with the namespace helper's message.
#include "core/turbo/turbo_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/scratch.h"
#include "core/serving_peer_netns.h"
#include "corvane/endpoint_builder.h"
#include "corvane/protocol/protocol_router.h"
#include "corvane_blobs/protocol/request.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"
#include "support/net/namespace.h"

namespace core::turbo {
namespace {

namespace async = platform::async;
namespace asio = platform::async::asio;
using corvane::Connection;
using platform::error::Result;
using test_support::net::Namespace;
using test_support::net::VethPair;
using namespace std::chrono_literals;

corvane::EndpointBuilder turbo_builder() {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  return b;
}

// Holds every connection until the fetching side closes it.
class Holding final : public corvane::protocol::ProtocolHandler {
 public:
  std::string debug() const override { return "Holding"; }
  // The handler's own state is not used: the connection moves into a static coroutine, whose frame
  // owns it until the wait for closing ends.
  asio::awaitable<Result<void, corvane::AcceptError>> accept(Connection connection) const override {
    return hold(std::move(connection));
  }

 private:
  static asio::awaitable<Result<void, corvane::AcceptError>> hold(Connection connection) {
    auto closed = connection.wait_closed();
    (void)co_await std::move(closed);
    co_return Result<void, corvane::AcceptError>{};
  }
};

// A sender in `ns` whose router serves `alpn` alone (holding each connection), until released.
class Sender : public test_support::core::ServingPeer {
 public:
  Sender(const Namespace& ns, std::string alpn) : ServingPeer(ns, std::move(alpn), std::make_unique<Holding>()) {}
};

// Plain values copied out of a call's result, so that the test can examine them after the
// connections, the endpoint and the runtime on the other thread are gone.
struct Reached {
  std::string error;  // the report, empty on success
  bool has_cause = false;
  bool cause_is_connect_error = false;
  std::uint64_t stable_id = 0;
  std::string remote_id;
};

Reached failed_with(std::string error) {
  Reached r;
  r.error = std::move(error);
  return r;
}

// `calls` turbo_connect calls in a row from one fresh endpoint in `ns` to `to`, on `clock`, on a thread
// of its own; the connections are held until every call has ended.
std::future<std::vector<Reached>> connect_from(const Namespace& ns, corvane::EndpointAddr to, async::Clock* clock,
                                               int calls) {
  // The namespace is captured by reference and the clock by pointer, so both must outlive the
  // thread. The tests declare them before the future, whose destructor waits for the thread to
  // end; the address is copied.
  return std::async(std::launch::async, [&ns, to, clock, calls]() {
    std::vector<Reached> out;
    // Entering a network namespace affects the calling thread, and threads created later inherit
    // it. This must therefore come before the runtime is created, or its workers would open
    // sockets in the original namespace.
    auto entered = ns.enter();
    if (!entered) return std::vector<Reached>{failed_with(entered.error().message())};
    auto rt = async::Runtime::create({.worker_threads = 2}).value();
    {
      // The inner scope destroys the endpoint and any held connections before the runtime that
      // drives them is shut down.
      auto ep = rt->block_on(turbo_builder().bind(*rt));
      if (!ep) return std::vector<Reached>{failed_with("no bind")};
      std::vector<Connection> held;
      for (int i = 0; i < calls; ++i) {
        auto r = rt->block_on(turbo_connect(*ep, to, *clock));
        Reached one;
        if (r) {
          one.stable_id = r->stable_id();
          one.remote_id = r->remote_id().display();
          // Keeping the earlier connection open means that a later call is made while the first is
          // still in use, so the stable ids compare two live connections.
          held.push_back(std::move(*r));
        } else {
          one.error = r.error().report();
          one.has_cause = r.error().cause() != nullptr;
          one.cause_is_connect_error = dynamic_cast<const corvane::ConnectError*>(r.error().cause()) != nullptr;
        }
        out.push_back(std::move(one));
      }
      // Closing comes first, which also releases the sender's handlers waiting in hold; the
      // handles are then dropped, and the endpoint is closed while its runtime can still run the
      // work.
      for (auto& c : held) c.close(0, "done");
      held.clear();
      rt->block_on(ep->close());
    }
    rt->shutdown();
    return out;
  });
}

std::unique_ptr<VethPair> make_turbo_pair() {
  auto p = VethPair::create();
  // A gtest ASSERT needs a function returning void, so a failed setup is thrown instead and gtest
  // reports it as the test's failure.
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

TEST(TurboConnectNetns, TwoCallsGiveTwoConnectionsToTheOneSender) {
  core_test::ScratchHome home;
  auto pair = make_turbo_pair();
  Sender sender(pair->b(), std::string(corvane_blobs::protocol::kBlobsAlpn));
  ASSERT_TRUE(sender.addr() && !sender.addr()->addrs.empty());
  auto pending = connect_from(pair->a(), *sender.addr(), &async::Clock::real(), 2);
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_EQ(r.size(), 2u);
  ASSERT_EQ(r[0].error, "");
  ASSERT_EQ(r[1].error, "");
  // Different ids show that the second call opened a connection of its own instead of handing back
  // the first.
  EXPECT_NE(r[0].stable_id, r[1].stable_id);
  EXPECT_EQ(r[0].remote_id, sender.addr()->id.display());
  EXPECT_EQ(r[1].remote_id, sender.addr()->id.display());
}

TEST(TurboConnectNetns, ASenderWhosePacketsAreDroppedFailsAtFifteenSecondsWithoutACause) {
  core_test::ScratchHome home;
  auto pair = make_turbo_pair();
  Sender sender(pair->b(), std::string(corvane_blobs::protocol::kBlobsAlpn));
  ASSERT_TRUE(sender.addr() && !sender.addr()->addrs.empty());
  // The rule goes in after the sender's address is known. It discards UDP arriving in the sender's
  // namespace without any reply, so the fetching side sees silence rather than a refusal and only
  // the time bound can end the call.
  auto dropped = pair->b().sh(
      "nft add table inet kst && nft add chain inet kst in \"{ type filter hook input priority 0; policy accept; }\" && "
      "nft add rule inet kst in meta l4proto udp drop");
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
  async::testing::VirtualClock clock;
  auto pending = connect_from(pair->a(), *sender.addr(), &clock, 1);
  // Waits up to 5 s of real time (500 times 10 ms) for the call to register its timer. Advancing
  // the clock before that would use up virtual time that the deadline does not yet count.
  for (int i = 0; i < 500 && clock.pending_timers() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(clock.pending_timers(), 1u);
  // 14 s must leave the call pending, checked over 200 ms of real time; one more second reaches
  // the 15 s bound.
  clock.advance(14s);
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  clock.advance(1s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].error, "Error: could not reach the sender (are they still online?)");
  EXPECT_FALSE(r[0].has_cause);
}

TEST(TurboConnectNetns, ASenderWithoutTheBlobAlpnFailsBeforeTheBoundWithTheConnectError) {
  core_test::ScratchHome home;
  auto pair = make_turbo_pair();
  Sender sender(pair->b(), "kestrune/pair/1");
  ASSERT_TRUE(sender.addr() && !sender.addr()->addrs.empty());
  async::testing::VirtualClock clock;  // never advanced: the refusal comes on its own
  auto pending = connect_from(pair->a(), *sender.addr(), &clock, 1);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].cause_is_connect_error) << r[0].error;
  // rfind with position 0 tests for a prefix: the text after the cause heading may vary, but the
  // heading itself must follow the same message as in the timeout case.
  EXPECT_EQ(r[0].error.rfind("Error: could not reach the sender (are they still online?)\n\nCaused by:\n", 0), 0u)
      << r[0].error;
}

}  // namespace
}  // namespace core::turbo

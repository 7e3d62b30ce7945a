#include "corvane/socket/remote_map/remote_map.h"

#include <thread>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"

// Mapped-address counters are process-wide: a program of its own (ctest runs each case alone).

namespace corvane::socket::remote_map {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::log::Level;
using test_support::CapturedLog;

template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

struct Rig {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  async::testing::VirtualClock clock;
  async::Watchable<DirectAddrSet> direct;
  async::CancellationToken shutdown;
  std::unique_ptr<RemoteMap> map = std::make_unique<RemoteMap>(
      std::make_shared<Metrics>(), direct.watch(), address_lookup::AddressLookupServices{}, shutdown,
      std::make_shared<BiasedRttPathSelector>(default_transport_biases()), &clock);
  ~Rig() {
    map.reset();
    rt->shutdown();
  }
  // Runs `f(map)` on the runtime (the map's calls run on one task).
  template <class F>
  void on_map(F f) {
    rt->block_on([](RemoteMap* m, F f) -> asio::awaitable<void> {
      auto op = f(*m);
      co_await std::move(op);
    }(map.get(), std::move(f)));
  }
};

asio::awaitable<ResolveReply> resolve(RemoteMap& map, EndpointId id) {
  auto pair = async::oneshot<ResolveReply>();
  auto rx = std::move(pair.second);
  RemoteStateMessage msg{RemoteStateMessage::ResolveRemote{EndpointAddr(id), std::move(pair.first)}};
  auto send = map.actor_for(id, std::move(msg));
  co_await std::move(send);
  auto wait = rx.recv();
  auto r = co_await std::move(wait);
  co_return r ? std::move(*r) : ResolveReply(tl::unexpected(address_lookup::AddressLookupError::no_results({})));
}

TEST(RemoteMap, CreatesOneActorPerRemoteKeepsItsAddressAndCleansUpAnIdleOne) {
  CapturedLog log("corvane::socket=trace");
  Rig rig;
  const EndpointId a = SecretKey::generate().public_key();
  const EndpointId b = SecretKey::generate().public_key();
  std::optional<ResolveReply> first;
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto r1 = resolve(m, a);
    first = co_await std::move(r1);
    auto r2 = resolve(m, a);  // the second finds the actor
    co_await std::move(r2);
    auto r3 = resolve(m, b);
    co_await std::move(r3);
  });
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message(), "No address lookup configured");
  EXPECT_EQ(rig.map->task_count(), 2u);
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::1");
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(b).ip().to_string(), "fd15:70a:510b::2");
  EXPECT_TRUE(rig.map->remote_actors().contains(a));

  // Nothing to do: both stop 60 s after their start and are cleaned up.
  rig.clock.advance(61s);
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message == "idle timeout expired and still idle: terminate actor";
    return n == 2 && rig.map->remote_actors().len() == 2;
  }));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message == "actor terminating";
    return n == 2;
  }));
  rig.on_map([](RemoteMap& m) -> asio::awaitable<void> {
    m.poll_actor_tasks();
    co_return;
  });
  EXPECT_EQ(rig.map->task_count(), 0u);
  EXPECT_FALSE(rig.map->remote_actors().contains(a));
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::remote_map", "cleaned up RemoteStateActor"));
  // A fresh actor for `a` keeps the address it had.
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto r = resolve(m, a);
    co_await std::move(r);
  });
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::1");
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.len(), 2u);
}

// A sender whose one relay sender records what it is asked to send.
struct RecordingRelaySender final : transports::RelaySender {
  std::shared_ptr<std::vector<std::string>> log;
  transports::PollSend poll_send(const transports::Waker*, const RelayUrl& url, const EndpointId&,
                                 const transports::Transmit&) override {
    log->push_back(url.text());
    return transports::PollSend(platform::error::Result<void, platform::error::IoError>{});
  }
  std::unique_ptr<transports::RelaySender> clone() const override {
    auto c = std::make_unique<RecordingRelaySender>();
    c->log = log;
    return c;
  }
};

TEST(RemoteStateStandIn, SendsToEveryKnownPathButOurOwnAndWarnsWithoutOne) {
  CapturedLog log("corvane::socket=trace");
  Rig rig;
  const EndpointId peer = SecretKey::generate().public_key();
  auto sent = std::make_shared<std::vector<std::string>>();
  auto datagram = [&] {
    std::vector<std::unique_ptr<transports::RelaySender>> relays;
    auto r = std::make_unique<RecordingRelaySender>();
    r->log = sent;
    relays.push_back(std::move(r));
    return RemoteStateMessage{RemoteStateMessage::SendDatagram{
        std::make_unique<transports::TransportsSender>(transports::IpTransportsSender{}, std::move(relays),
                                                       std::vector<std::unique_ptr<transports::CustomSender>>{}, 1),
        OwnedTransmit{std::nullopt, std::vector<std::uint8_t>(10, 1), std::nullopt}}};
  };
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto op = m.actor_for(peer, datagram());
    co_await std::move(op);
  });
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Warn, "corvane::socket::remote_map::remote_state",
                                                   "Cannot send datagrams: No paths to remote endpoint known"); }));
  // Known: a relay path and one of our own direct addresses.
  rig.direct.set({DirectAddr{*SocketAddr::parse("192.0.2.1:7"), DirectAddrKind::Local}});
  EndpointAddr addr(peer);
  addr.addrs.insert(RelayUrl::parse("https://relay.example/").value());
  addr.addrs.insert(*SocketAddr::parse("192.0.2.1:7"));
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto pair = async::oneshot<ResolveReply>();
    auto rx = std::move(pair.second);
    RemoteStateMessage msg{RemoteStateMessage::ResolveRemote{addr, std::move(pair.first)}};
    auto op = m.actor_for(peer, std::move(msg));
    co_await std::move(op);
    auto wait = rx.recv();
    auto reply = co_await std::move(wait);
    EXPECT_TRUE(reply && reply->has_value());  // a path is known: success at once
    auto op2 = m.actor_for(peer, datagram());
    co_await std::move(op2);
  });
  ASSERT_TRUE(eventually([&] { return sent->size() == 1; }));
  EXPECT_EQ(sent->at(0), "https://relay.example/");
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Trace, "corvane::socket::remote_map::remote_state",
                                                   "not sending datagram to our own address"); }));
}

// A relay sender that stays pending until the test opens it, then sends.
struct GateRelaySender final : transports::RelaySender {
  struct Gate {
    std::mutex mu;
    bool open = false;
    std::optional<transports::Waker> waiting;
  };
  std::shared_ptr<Gate> gate;
  transports::PollSend poll_send(const transports::Waker* waker, const RelayUrl&, const EndpointId&,
                                 const transports::Transmit&) override {
    std::lock_guard lock(gate->mu);
    if (gate->open) return transports::PollSend(platform::error::Result<void, platform::error::IoError>{});
    if (waker) gate->waiting = *waker;
    return std::nullopt;
  }
  std::unique_ptr<transports::RelaySender> clone() const override {
    auto c = std::make_unique<GateRelaySender>();
    c->gate = gate;
    return c;
  }
};

TEST(RemoteMap, AnActorStoppedWithQueuedMessagesIsRestartedWithThemInOrder) {
  CapturedLog log("corvane::socket=trace");
  Rig rig;
  const EndpointId peer = SecretKey::generate().public_key();
  auto gate = std::make_shared<GateRelaySender::Gate>();
  EndpointAddr known(peer);
  known.addrs.insert(RelayUrl::parse("https://relay.example/").value());
  std::vector<async::OneshotReceiver<ResolveReply>> replies;
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    // A known relay path, then a datagram whose send waits at the gate: the actor is busy.
    auto first = async::oneshot<ResolveReply>();
    RemoteStateMessage resolve{RemoteStateMessage::ResolveRemote{known, std::move(first.first)}};
    auto op = m.actor_for(peer, std::move(resolve));
    co_await std::move(op);
    std::vector<std::unique_ptr<transports::RelaySender>> relays;
    auto g = std::make_unique<GateRelaySender>();
    g->gate = gate;
    relays.push_back(std::move(g));
    RemoteStateMessage datagram{RemoteStateMessage::SendDatagram{
        std::make_unique<transports::TransportsSender>(transports::IpTransportsSender{}, std::move(relays),
                                                       std::vector<std::unique_ptr<transports::CustomSender>>{}, 1),
        OwnedTransmit{std::nullopt, std::vector<std::uint8_t>(4, 1), std::nullopt}}};
    auto op2 = m.actor_for(peer, std::move(datagram));
    co_await std::move(op2);
    // Two requests queue behind it.
    for (int i = 0; i < 2; ++i) {
      auto p = async::oneshot<ResolveReply>();
      replies.push_back(std::move(p.second));
      RemoteStateMessage r{RemoteStateMessage::ResolveRemote{known, std::move(p.first)}};
      auto op3 = m.actor_for(peer, std::move(r));
      co_await std::move(op3);
    }
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->waiting.has_value();
  }));
  rig.shutdown.cancel();  // stops the actor once its handler is done, with the two requests queued
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    gate->waiting->wake();
  }
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message == "actor terminating";
    return n == 1;
  }));
  rig.on_map([](RemoteMap& m) -> asio::awaitable<void> {
    m.poll_actor_tasks();
    co_return;
  });
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::remote_map",
                           "restarting terminated RemoteStateActor: messages received during shutdown"));
  // The restarted actor handled both, in order, before it stopped again (its token is cancelled too).
  for (auto& r : replies) {
    auto got = rig.rt->block_on([](async::OneshotReceiver<ResolveReply>* rx) -> asio::awaitable<std::optional<ResolveReply>> {
      auto op = rx->recv();
      co_return co_await std::move(op);
    }(&r));
    ASSERT_TRUE(got);  // answered (by the restarted actor: the first one never took them)
    EXPECT_TRUE(got->has_value());
  }
}

}  // namespace
}  // namespace corvane::socket::remote_map

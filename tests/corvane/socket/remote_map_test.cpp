/*
 * Drives the map that keeps one actor per remote endpoint, from the first message through idle
 * stop, cleanup and restart, and checks which paths an actor sends datagrams to. Messages enter
 * through actor_for, and replies come back over oneshots or show up in the captured log. The map's
 * calls run as coroutines on a real runtime, while idle deadlines follow a virtual clock that the
 * tests move by hand. A finished actor is collected or restarted when poll_actor_tasks runs, so
 * tests that wait for this must call it themselves.
 */
#include "corvane/socket/remote_map/remote_map.h"

#include <thread>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "corvane/socket/addr_conv.h"
#include "corvane/socket/remote_map/path_watcher.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/driver_pair.h"
#include "platform/quic/driver/udp_datagram_socket.h"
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

// Polls for up to about 5 s (1000 rounds of 5 ms), with one last check after the final sleep. The
// condition runs many times, so it must tolerate repetition.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// Holds all a map needs. The map receives a pointer to clock and a watcher of direct, so both are
// declared before it and outlive it.
struct Rig {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  async::testing::VirtualClock clock;
  async::Watchable<DirectAddrSet> direct;
  // The map is given this token at construction; cancelling it later stops the actors.
  async::CancellationToken shutdown;
  std::unique_ptr<RemoteMap> map = std::make_unique<RemoteMap>(
      std::make_shared<Metrics>(), direct.watch(), address_lookup::AddressLookupServices{}, shutdown,
      std::make_shared<BiasedRttPathSelector>(default_transport_biases()), &clock);
  // The map goes first, while the runtime its actors run on is still up; only then is the runtime
  // stopped.
  ~Rig() {
    map.reset();
    rt->shutdown();
  }
  // Runs `f(map)` on the runtime (the map's calls run on one task).
  template <class F>
  void on_map(F f) {
    // `f` is a parameter and so lives in this coroutine's frame. That matters because the
    // coroutine `f` returns reads its captures through `f` for as long as it runs.
    rt->block_on([](RemoteMap* m, F f) -> asio::awaitable<void> {
      auto op = f(*m);
      co_await std::move(op);
    }(map.get(), std::move(f)));
  }
};

// Sends a resolve request to the actor for `id` and waits for the answer. If the sender is dropped
// unanswered, the receive yields nothing and the caller gets a "no results" error instead.
asio::awaitable<ResolveReply> resolve(RemoteMap& map, EndpointId id) {
  auto pair = async::oneshot<ResolveReply>();
  auto rx = std::move(pair.second);
  RemoteStateMessage msg{RemoteStateMessage::ResolveRemote{EndpointAddr(id), std::move(pair.first)}};
  // actor_for finds or starts the actor, then delivers the message to it.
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
  // Three requests but two actors: the second request for `a` reused the first one's.
  EXPECT_EQ(rig.map->task_count(), 2u);
  // `a` was seen first, so it holds number 1 and `b` number 2. Asking again returns the existing
  // address.
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::1");
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(b).ip().to_string(), "fd15:70a:510b::2");
  EXPECT_TRUE(rig.map->remote_actors().contains(a));

  // Nothing to do: both stop 60 s after their start and are cleaned up. Each actor starts its idle deadline
  // after it answered, so the clock moves only once both wait on theirs.
  ASSERT_TRUE(eventually([&] { return rig.clock.pending_timers() == 2; }));
  // One second past the 60 s limit.
  rig.clock.advance(61s);
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& e : log.events()) n += e.message == "idle timeout expired and still idle: terminate actor";
    // Both entries are still in the map, because no poll has collected the stopped actors yet.
    return n == 2 && rig.map->remote_actors().len() == 2;
  }));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message == "actor terminating";
    return n == 2;
  }));
  // "actor terminating" is logged just before an actor's task returns: poll until both have.
  ASSERT_TRUE(eventually([&] {
    // Collecting happens inside this call, so it is repeated until both tasks are gone.
    rig.on_map([](RemoteMap& m) -> asio::awaitable<void> {
      m.poll_actor_tasks();
      co_return;
    });
    return rig.map->task_count() == 0;
  }));
  EXPECT_FALSE(rig.map->remote_actors().contains(a));
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::remote_map", "cleaned up RemoteStateActor"));
  // A fresh actor for `a` keeps the address it had.
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto r = resolve(m, a);
    co_await std::move(r);
  });
  // The address table outlives the actors: the new actor for `a` gets ::1 back, and the table
  // still has two entries.
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.get_or_create(a).ip().to_string(), "fd15:70a:510b::1");
  EXPECT_EQ(rig.map->mapped_addrs().endpoint_addrs.len(), 2u);
}

// A sender whose one relay sender records what it is asked to send.
struct RecordingRelaySender final : transports::RelaySender {
  // Shared by all clones, so a send through any of them is visible to the test.
  std::shared_ptr<std::vector<std::string>> log;
  transports::PollSend poll_send(const transports::Waker*, const RelayUrl& url, const EndpointId&,
                                 const transports::Transmit&) override {
    log->push_back(url.text());
    // A filled result means the send completed at once.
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
  // Builds a new message per call, since the message owns its sender through a unique_ptr and is
  // consumed when sent. The sender has no IP transport, just the recording relay.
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
  // The actor for this peer is new and knows no path, so this datagram can only cause the warning.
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
    // The outer check is that an answer arrived, the inner one that it is a success. EXPECT is
    // used because ASSERT contains a plain return, which a coroutine cannot have.
    EXPECT_TRUE(reply && reply->has_value());  // a path is known: success at once
    auto op2 = m.actor_for(peer, datagram());
    co_await std::move(op2);
  });
  // Exactly one send: the first datagram was dropped, not kept until a path turned up, and the
  // second skips our own address.
  ASSERT_TRUE(eventually([&] { return sent->size() == 1; }));
  EXPECT_EQ(sent->at(0), "https://relay.example/");
  ASSERT_TRUE(eventually([&] { return log.contains(Level::Trace, "corvane::socket::remote_map::remote_state",
                                                   "not sending datagram to our own address"); }));
}

// A relay sender that stays pending until the test opens it, then sends.
struct GateRelaySender final : transports::RelaySender {
  // The state shared between the test and every clone of the sender. The mutex covers both the
  // flag and the stored waker.
  struct Gate {
    std::mutex mu;
    bool open = false;
    std::optional<transports::Waker> waiting;
  };
  std::shared_ptr<Gate> gate;
  transports::PollSend poll_send(const transports::Waker* waker, const RelayUrl&, const EndpointId&,
                                 const transports::Transmit&) override {
    // The flag check and the storing of the waker happen under one lock, so the gate cannot open
    // between them and leave the sender without a wake-up.
    std::lock_guard lock(gate->mu);
    if (gate->open) return transports::PollSend(platform::error::Result<void, platform::error::IoError>{});
    if (waker) gate->waiting = *waker;
    // An empty result means pending: the actor stays suspended in its send until the waker fires.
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
  // Lives outside the coroutine, as the answers are read long after it has finished.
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
      // Delivery completes while the actor is stuck at the gate, so both requests stay queued.
      auto op3 = m.actor_for(peer, std::move(r));
      co_await std::move(op3);
    }
  });
  // A stored waker proves that the actor is suspended inside the send. Cancelling sooner could
  // stop it before it got there, and the test would no longer cover a busy actor.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(gate->mu);
    return gate->waiting.has_value();
  }));
  rig.shutdown.cancel();  // stops the actor once its handler is done, with the two requests queued
  {
    std::lock_guard lock(gate->mu);
    gate->open = true;
    // The wait above has made sure that a waker is stored. The flag is set first, so the resumed
    // poll finds the gate open.
    gate->waiting->wake();
  }
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (const auto& e : log.events()) n += e.message == "actor terminating";
    // Exactly one so far: no poll has run since, so the restarted actor does not exist yet.
    return n == 1;
  }));
  // The line comes just before the actor's task ends: poll until the map sees the task done.
  ASSERT_TRUE(eventually([&] {
    // This poll sees the finished task, finds messages left over and starts a new actor with them.
    rig.on_map([](RemoteMap& m) -> asio::awaitable<void> {
      m.poll_actor_tasks();
      co_return;
    });
    return log.contains(Level::Trace, "corvane::socket::remote_map",
                        "restarting terminated RemoteStateActor: messages received during shutdown");
  }));
  // The restarted actor handled both, in order, before it stopped again (its token is cancelled too).
  for (auto& r : replies) {
    // The receiver is passed by pointer into its vector element; block_on returns before the
    // vector goes away.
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

namespace corvane::socket::remote_map {
namespace {

namespace driver = platform::quic::driver;
namespace crypto = platform::quic::crypto;
namespace udp = platform::udp;

// Counts exact matches of the whole message, so that tests can also assert that a line is absent.
std::size_t count(const CapturedLog& log, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : log.events()) n += e.message == message;
  return n;
}

// A real QUIC connection on loopback goes to the actor: it selects the address that answered,
// registers path 0, sends only there, keeps the actor alive while the connection lives and lets it go
// idle after the connection's end.
TEST(RemoteStateStandIn, AConnectionSelectsTheAnsweringAddressAndKeepsTheActorUntilItEnds) {
  CapturedLog log("corvane=trace");
  Rig rig;
  auto server_ctx = driver::test::context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(driver::test::context(8), false).value();
  // Both sides need a common protocol name, or the TLS handshake has nothing to agree on.
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  // Port 0 lets the system choose a free port.
  const udp::Endpoint any(asio::ip::make_address("127.0.0.1"), 0);
  auto ss = driver::UdpDatagramSocket::bind({any}).value();
  // The chosen port must be read now, before the socket is moved into the endpoint. The address is
  // also brought back from IPv6 form to compare with plain IPv4 later.
  const udp::Endpoint server_addr = udp::from_ipv6_form(ss->local_addr().value());
  auto server = driver::Endpoint::create({}, sc, std::move(ss), *rig.rt).value();
  auto client = driver::Endpoint::create({}, std::nullopt, driver::UdpDatagramSocket::bind({any}).value(), *rig.rt).value();
  std::optional<driver::Connection> conn, accepted;
  {
    // The inner scope destroys `pair` and its copies of the handles. Otherwise resetting conn and
    // accepted below would not release the last ones.
    auto pair = rig.rt->block_on(driver::test::connect_pair(*rig.rt, client, server, cc, server_addr,
                                                            crypto::endpoint_server_name(server_ctx->public_key())));
    conn = pair.first;
    accepted = pair.second;
  }

  // The actor is keyed by this fresh id, which is not the server's key; the AddConnection message
  // ties the connection to it.
  const EndpointId peer = SecretKey::generate().public_key();
  auto relay_sent = std::make_shared<std::vector<std::string>>();
  auto datagram = [&] {
    std::vector<std::unique_ptr<transports::RelaySender>> relays;
    auto r = std::make_unique<RecordingRelaySender>();
    r->log = relay_sent;
    relays.push_back(std::move(r));
    return RemoteStateMessage{RemoteStateMessage::SendDatagram{
        std::make_unique<transports::TransportsSender>(transports::IpTransportsSender{}, std::move(relays),
                                                       std::vector<std::unique_ptr<transports::CustomSender>>{}, 1),
        OwnedTransmit{std::nullopt, std::vector<std::uint8_t>(10, 1), std::nullopt}}};
  };
  // The peer gets three candidate addresses, of which only the loopback one belongs to the live
  // connection.
  EndpointAddr addr(peer);
  addr.addrs.insert(RelayUrl::parse("https://relay.example/").value());
  addr.addrs.insert(*SocketAddr::parse("192.0.2.9:4"));
  addr.addrs.insert(from_udp_endpoint(server_addr));
  std::shared_ptr<PathWatcher> watcher;
  rig.on_map([&](RemoteMap& m) -> asio::awaitable<void> {
    auto resolved = async::oneshot<ResolveReply>();
    auto op = m.actor_for(peer, RemoteStateMessage{RemoteStateMessage::ResolveRemote{addr, std::move(resolved.first)}});
    co_await std::move(op);
    auto reply = async::oneshot<std::shared_ptr<PathWatcher>>();
    auto rx = std::move(reply.second);
    auto add = m.actor_for(peer, RemoteStateMessage{RemoteStateMessage::AddConnection{*conn, std::move(reply.first)}});
    co_await std::move(add);
    auto got = rx.recv();
    // An unanswered request turns into a null pointer, which the assertion after the coroutine
    // catches.
    watcher = (co_await std::move(got)).value_or(nullptr);
    auto send = m.actor_for(peer, datagram());
    co_await std::move(send);
    // Reports a network change while the connection is up; a failed ping after it would show up in
    // the log check below.
    auto change = m.actor_for(peer, RemoteStateMessage{RemoteStateMessage::NetworkChange{true}});
    co_await std::move(change);
  });
  ASSERT_TRUE(watcher);
  const PathWatcherState snap = connection_paths_snapshot(*watcher);
  // Three addresses are known but one path is registered, because the list holds the connection's
  // paths, not the candidates.
  ASSERT_EQ(snap.paths.size(), 1u);
  EXPECT_EQ(snap.paths[0].path_id, 0u);
  // The local address of the path is left unset.
  EXPECT_EQ(snap.paths[0].network_path, transports::NetworkPath(transports::NetworkPath::Ip{server_addr, std::nullopt}));
  EXPECT_EQ(snap.selected, std::optional<std::uint32_t>(0));
  EXPECT_GT(path_rtt(snap.paths[0]), platform::quic::Duration::zero());  // the driver's measurement
  // Only the selected path is tried (there is no IP socket here: the transports drop it).
  ASSERT_TRUE(eventually([&] { return count(log, "no valid transport available") == 1; }));
  EXPECT_EQ(count(log, "sending datagram to selected path"), 1u);
  EXPECT_EQ(count(log, "sending datagram to all known paths"), 0u);
  // The relay address is known as well, yet it gets nothing once another path is selected.
  EXPECT_TRUE(relay_sent->empty());
  EXPECT_EQ(count(log, "failed to ping path"), 0u);

  // Alive with the connection, however long.
  rig.clock.advance(61s);
  // Together 122 s, more than twice the idle limit.
  rig.clock.advance(61s);
  // An absence cannot be polled for, so the actor gets some real time in which it could wrongly
  // stop.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(log, "idle timeout expired and still idle: terminate actor"), 0u);

  // The last handles go: the connection ends, the selection is dropped, the actor stops when idle.
  conn.reset();
  accepted.reset();
  // Waits until the actor has noticed the end before the clock moves, as the idle stop needs an
  // actor without a connection.
  ASSERT_TRUE(eventually([&] { return count(log, "last connection closed - clearing selected_path") == 1; }));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::_events::conn::closed", ""));
  rig.clock.advance(61s);
  ASSERT_TRUE(eventually([&] { return count(log, "idle timeout expired and still idle: terminate actor") == 1; }));
}

}  // namespace
}  // namespace corvane::socket::remote_map

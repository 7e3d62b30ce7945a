#include "corvane/socket/socket_handle.h"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/remote_map/path_watcher.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/driver_pair.h"
#include "platform/async/timeout.h"
#include "support/log/captured_log.h"
#include "support/netmon/scripted_network.h"

namespace corvane::socket {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::log::Level;
using test_support::CapturedLog;
using namespace std::chrono_literals;

SocketOptions loopback_options() {
  SocketOptions o;
  o.transports = {{tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})}};
  platform::netmon::State s;
  s.local_addresses.regular = {asio::ip::make_address("192.168.1.10")};
  s.have_v4 = true;
  s.default_route_interface = "eth0";
  o.network = std::make_shared<test_support::netmon::ScriptedNetwork>(s);
  o.port_mapping_disabled = true;
  return o;
}

std::vector<std::string> messages(const CapturedLog& log, const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& e : log.events())
    if (wanted.count(e.message)) out.push_back(e.message);
  return out;
}

TEST(SocketStart, TwoRelayConfigurationsFailBeforeAnythingIsBound) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  SocketOptions o = loopback_options();
  o.transports.push_back({tr::TransportConfigEntry::Relay{RelayMap()}});
  o.transports.push_back({tr::TransportConfigEntry::Relay{RelayMap()}});
  auto r = rt->block_on(spawn_socket_tasks(std::move(o), *rt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BindErrorKind::InvalidTransportConfig);
  EXPECT_EQ(r.error().message(), "Invalid transport configuration");
  rt->shutdown();
}

TEST(SocketStart, AStartedSocketHasItsFirstDirectAddressesAndClosesInOrder) {
  CapturedLog log("corvane::socket=trace");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  RelayMap relays;
  SocketOptions o = loopback_options();
  o.transports.push_back({tr::TransportConfigEntry::Relay{relays}});
  auto started = rt->block_on(spawn_socket_tasks(std::move(o), *rt));
  ASSERT_TRUE(started) << started.error().message();
  std::shared_ptr<SocketHandle> h = *started;
  EXPECT_TRUE(h->socket()->relay_map.same_map(relays));  // that very map
  EXPECT_TRUE(h->socket()->direct_addrs.updated_at());
  EXPECT_FALSE(h->socket()->net_report.get().report);
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket", "scheduling periodic_stun to run immediately and in "));
  const std::uint64_t port = h->socket()->ip_bind_addrs.size();
  EXPECT_EQ(port, 1u);
  // The actor is running (its first turns are done) before the close begins.
  for (int i = 0; i < 1000 && h->socket()->metrics.socket->actor_tick_main.get() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  rt->block_on(h->close());
  EXPECT_EQ(messages(log, {"socket closing...", "wait_all_draining start", "wait_all_draining done",
                           "tasks finished in time, shutdown complete", "socket closed"}),
            (std::vector<std::string>{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                      "tasks finished in time, shutdown complete", "socket closed"}));
  EXPECT_TRUE(h->socket()->shutdown.is_closed());
  // The actor's loop ran inside its span.
  bool in_actor_span = false;
  for (const auto& e : log.events())
    if (e.message == "tick: shutting down") in_actor_span = !e.spans.empty() && e.spans.back() == "actor";
  EXPECT_TRUE(in_actor_span);
  // The QUIC driver's tasks went through the runtime and have ended; it takes no more.
  EXPECT_NE(h->quic_runtime()->debug_text(false).find("task_counter: 1"), std::string::npos)
      << h->quic_runtime()->debug_text(false);
  EXPECT_TRUE(h->quic_runtime()->tasks().is_closed());
  EXPECT_EQ(h->quic_runtime()->tasks().len(), 0u);
  log.clear();
  rt->block_on(h->close());  // a second close returns at once
  auto sock = h->socket();
  h.reset();  // a release after a close logs nothing
  EXPECT_TRUE(log.events().empty());
  // Closed: sending fails, receiving is pending (the adapter's rules).
  rt->shutdown();
}

// The stand-in network report: with relays its report names only the first relay in URL order as
// the preferred one (whatever order the map was built in); without relays no report comes.
TEST(SocketStart, TheStandInReportPrefersTheFirstRelayOfTheSocketsMap) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  struct Case {
    std::vector<const char*> urls;
    const char* preferred;  // null: no report
  };
  for (const Case& c : std::vector<Case>{{{"https://b.relay.kestrune.invalid.", "https://a.relay.kestrune.invalid."},
                                          "https://a.relay.kestrune.invalid./"},
                                         {{}, nullptr}}) {
    std::vector<RelayConfig> configs;
    for (const char* u : c.urls) configs.push_back(RelayConfig{RelayUrl::parse(u).value(), std::nullopt, std::nullopt});
    SocketOptions o = loopback_options();
    o.transports.push_back({tr::TransportConfigEntry::Relay{RelayMap::from_configs(configs)}});
    auto started = rt->block_on(spawn_socket_tasks(std::move(o), *rt));
    ASSERT_TRUE(started) << started.error().message();
    std::shared_ptr<SocketHandle> h = *started;
    if (c.preferred) {
      for (int i = 0; i < 1000 && !h->socket()->net_report.get().report; ++i) std::this_thread::sleep_for(5ms);
      net_report::Report only;
      only.preferred_relay = RelayUrl::parse(c.preferred).value();
      EXPECT_EQ(h->socket()->net_report.get().report, std::optional(only));
    } else {
      // The actor has turned a few times: a report would be there by now.
      for (int i = 0; i < 1000 && h->socket()->metrics.socket->actor_tick_main.get() < 2; ++i) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(h->socket()->net_report.get().report);
    }
    rt->block_on(h->close());
  }
  rt->shutdown();
}

TEST(SocketStart, ReleasingWithoutACloseAbortsAtOnce) {
  CapturedLog log("corvane::socket=trace");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto started = rt->block_on(spawn_socket_tasks(loopback_options(), *rt));
  ASSERT_TRUE(started) << started.error().message();
  auto sock = (*started)->socket();
  auto quic_rt = (*started)->quic_runtime();
  EXPECT_EQ(quic_rt->tasks().len(), 1u);  // the QUIC driver's task (it sends its datagrams itself)
  log.clear();
  started->reset();
  EXPECT_TRUE(log.contains(Level::Error, "corvane::socket",
                           "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully."));
  bool aborting = false, closed = false;
  for (const auto& e : log.events()) {
    if (e.message == "socket aborting...") aborting = !e.spans.empty() && e.spans.back().rfind("abort", 0) == 0;
    if (e.message == "socket closed") closed = !e.spans.empty() && e.spans.back().rfind("abort", 0) == 0;
  }
  EXPECT_TRUE(aborting);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(sock->shutdown.is_closed());
  EXPECT_TRUE(sock->shutdown.at_endpoint_closed.is_cancelled());
  // The driver's tasks are ended without the release waiting for them.
  EXPECT_TRUE(quic_rt->cancel().is_cancelled());
  EXPECT_TRUE(rt->block_on(async::timeout(async::Clock::real(), 5s, quic_rt->tasks().wait())));
  rt->shutdown();
}

}  // namespace
}  // namespace corvane::socket

namespace corvane::socket {
namespace {

namespace driver = platform::quic::driver;
namespace crypto = platform::quic::crypto;
namespace udp = platform::udp;

std::vector<std::uint8_t> handle_pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

// Sockets on 127.0.0.1 and ::1, no relays, no port mapping.
SocketOptions two_family_options() {
  SocketOptions o = loopback_options();
  o.transports.push_back(
      {tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V6{{asio::ip::make_address_v6("::1"), 128}, 0, 0, true, false})});
  return o;
}

// Two sockets on loopback: the client knows the server only by its id with two addresses, dials the
// id's mapped address, and the stream goes over the one family that answered the handshake.
TEST(SocketOverLoopback, ADialledIdMovesSixteenMebibytesOverTheAddressThatAnswered) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto server_ctx = driver::test::context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(driver::test::context(8), false).value();
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  SocketOptions so = two_family_options();
  so.server_config = sc;
  auto server = rt->block_on(spawn_socket_tasks(std::move(so), *rt)).value();
  auto client = rt->block_on(spawn_socket_tasks(two_family_options(), *rt)).value();
  const EndpointId server_id = SecretKey::generate().public_key();
  EndpointAddr addr(server_id);
  for (const auto& a : server->socket()->local_addrs_snapshot())
    if (const auto* ip = a.as_ip()) addr.addrs.insert(from_udp_endpoint(*ip));
  ASSERT_EQ(addr.addrs.size(), 2u);
  const auto data = handle_pattern(16 << 20);
  const auto& m = *client->socket()->metrics.socket;
  std::uint64_t v4_before = 0, v6_before = 0;
  std::shared_ptr<remote_map::PathWatcher> watcher;
  std::optional<udp::Endpoint> answered;  // the selected path's address

  const bool same = rt->block_on([&]() -> asio::awaitable<bool> {
    auto resolved = async::oneshot<remote_map::ResolveReply>();
    auto rx = std::move(resolved.second);
    auto to_actor = client->actor_sender();
    auto send = to_actor.send(ActorMessage{ActorMessage::ResolveRemote{addr, std::move(resolved.first)}});
    (void)co_await std::move(send);
    auto reply = rx.recv();
    auto r = co_await std::move(reply);
    EXPECT_TRUE(r && r->has_value());

    auto accepted = async::spawn(*rt, [](driver::Endpoint ep) -> asio::awaitable<std::vector<std::uint8_t>> {
      auto op = ep.accept();
      auto incoming = co_await std::move(op);
      auto connecting = std::move(*incoming).accept().value();
      auto est = connecting.established();
      auto conn = (co_await std::move(est)).value();
      auto bi = conn.accept_bi();
      auto streams = (co_await std::move(bi)).value();
      auto rd = streams.second.read_to_end(17 << 20);
      co_return (co_await std::move(rd)).value();
    }(server->quic()));
    const udp::Endpoint dial = client->socket()->mapped_addrs.endpoint_addrs.get_or_create(server_id).socket_addr();
    auto connecting = client->quic().connect(cc, dial, crypto::endpoint_server_name(server_ctx->public_key())).value();
    auto est = connecting.established();
    auto conn = (co_await std::move(est)).value();

    auto added = async::oneshot<std::shared_ptr<remote_map::PathWatcher>>();
    auto added_rx = std::move(added.second);
    auto add = to_actor.send(ActorMessage{ActorMessage::AddConnection{server_id, conn, std::move(added.first)}});
    (void)co_await std::move(add);
    auto w = added_rx.recv();
    watcher = (co_await std::move(w)).value_or(nullptr);

    v4_before = m.send_ipv4.get();
    v6_before = m.send_ipv6.get();
    auto open = conn.open_bi();
    auto streams = (co_await std::move(open)).value();
    auto wr = streams.first.write_all(data);
    EXPECT_TRUE((co_await std::move(wr)).has_value());
    EXPECT_TRUE(streams.first.finish().has_value());
    auto join = accepted.join();
    auto got = (co_await std::move(join)).value();
    EXPECT_TRUE(watcher);
    if (watcher) {
      const auto snap = remote_map::connection_paths_snapshot(*watcher);
      EXPECT_EQ(snap.paths.size(), 1u);
      EXPECT_EQ(snap.selected, std::optional<std::uint32_t>(0));
      if (!snap.paths.empty()) {
        if (const auto* ip = snap.paths[0].network_path.as_ip()) answered = ip->remote;
        // Measured by the driver (not its initial estimate).
        EXPECT_GT(remote_map::path_rtt(snap.paths[0]), platform::quic::Duration::zero());
        EXPECT_NE(remote_map::path_rtt(snap.paths[0]), std::chrono::milliseconds(333));
      }
    }
    conn.close(0, "done");
    co_return got == data;
  }());
  EXPECT_TRUE(same);
  ASSERT_TRUE(answered);
  const bool v4 = udp::from_ipv6_form(*answered).address().is_v4();
  // Afterwards only the selected family carries the data. The other sees a few datagrams: a server
  // whose handshake ran on the other address validates the move and probes the old path, and our
  // QUIC answers each challenge where it came from.
  EXPECT_GE((v4 ? m.send_ipv4 : m.send_ipv6).get() - (v4 ? v4_before : v6_before), data.size());
  EXPECT_LT((v4 ? m.send_ipv6 : m.send_ipv4).get() - (v4 ? v6_before : v4_before), 64'000u) << "selected " << *answered;
  rt->block_on(client->close());
  rt->block_on(server->close());
  rt->shutdown();
}

}  // namespace
}  // namespace corvane::socket

namespace corvane::socket {
namespace {

// A network whose reads after the first wait until the test opens the gate.
class GatedNetwork final : public platform::netmon::Network {
 public:
  explicit GatedNetwork(platform::netmon::State s) : state_(std::move(s)) {}
  platform::error::Result<platform::netmon::State, platform::error::IoError> read() override {
    std::unique_lock lock(mu_);
    if (reads_++ > 0) {
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    return state_;
  }
  platform::error::Result<void, platform::error::IoError> watch(platform::async::Runtime&,
                                                                platform::async::Sender<std::monostate>) override {
    return {};
  }
  void stop() override {}
  void wait_for_blocked_read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return reads_ > 1; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  platform::netmon::State state_;
  std::size_t reads_ = 0;
  bool open_ = false;
};

// The socket actor stuck in a handler (the monitor cannot take another network-change request) is
// aborted 100 ms into the wait, and the close completes.
TEST(SocketClose, AnActorThatDoesNotStopIsAbortedAfterAHundredMilliseconds) {
  CapturedLog log("corvane::socket=trace");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  SocketOptions o = loopback_options();
  auto net = std::make_shared<GatedNetwork>(
      std::static_pointer_cast<test_support::netmon::ScriptedNetwork>(o.network)->read().value());
  o.network = net;
  auto h = rt->block_on(spawn_socket_tasks(std::move(o), *rt)).value();
  auto network_changes = [&](int n) {
    rt->block_on([](SocketHandle* h, int n) -> asio::awaitable<void> {
      auto to_actor = h->actor_sender();
      for (int i = 0; i < n; ++i) {
        auto send = to_actor.send(ActorMessage{ActorMessage::NetworkChange{}});
        (void)co_await std::move(send);
      }
    }(h.get(), n));
  };
  // The first request's read hangs; the next eight fill the monitor's queue and the one after that
  // cannot be handed over: the actor waits inside its handler (its tenth message).
  const std::uint64_t before = h->socket()->metrics.socket->actor_tick_msg.get();
  network_changes(1);
  net->wait_for_blocked_read();
  network_changes(20);
  for (int i = 0; i < 1000 && h->socket()->metrics.socket->actor_tick_msg.get() < before + 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h->socket()->metrics.socket->actor_tick_msg.get(), before + 10);
  const auto start = std::chrono::steady_clock::now();
  rt->block_on(h->close());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(log.contains(Level::Warn, "corvane::socket", "tasks didn't finish in time, aborting"));
  EXPECT_FALSE(log.contains(Level::Trace, "corvane::socket", "tasks finished in time, shutdown complete"));
  EXPECT_TRUE(h->socket()->shutdown.is_closed());
  net->open();  // lets the blocking read return before the runtime stops
  h.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace corvane::socket

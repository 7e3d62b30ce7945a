#include "platform/quic/driver/connection.h"

#include <gtest/gtest.h>

#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "driver_pair.h"

namespace platform::quic::driver {
namespace {

namespace asio = boost::asio;
using async::spawn;

using test::context;

udp::Endpoint loopback() { return udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0); }

// Waits for the next event of `kind` on `conn`, skipping others; none when the stream ends.
asio::awaitable<std::optional<PathEvent>> next_of(Connection conn, PathEvent::Kind kind) {
  for (;;) {
    auto op = conn.next_path_event();
    auto e = co_await std::move(op);
    if (!e || e->kind == kind) co_return e;
  }
}

// Path handles over loopback: a second path on the same socket pair (from the explicit local IP),
// its events, status, statistics and close.
TEST(QuicDriverPaths, OpenEventsStatusAndCloseThroughTheHandles) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  EndpointConfig config;
  config.transport.max_concurrent_paths = 8;
  auto server_ctx = context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  auto ss = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint server_addr = udp::from_ipv6_form(ss->local_addr().value());
  std::optional<Endpoint> server = Endpoint::create(config, sc, std::move(ss), *rt).value();
  std::optional<Endpoint> client =
      Endpoint::create(config, std::nullopt, UdpDatagramSocket::bind({loopback()}).value(), *rt).value();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto op = test::connect_pair(*rt, *client, *server, cc, server_addr,
                                 crypto::endpoint_server_name(server_ctx->public_key()));
    auto ends = co_await std::move(op);
    Connection c = ends.first;
    Connection s = ends.second;

    EXPECT_EQ(s.open_path(server_addr, std::nullopt, PathStatus::Available).error(), OpenPathError::ServerMayNotOpen);
    // Each side has heard from the other's address on path 0; no other path has had a packet.
    EXPECT_EQ(c.latest_datagram_source(0), udp::to_ipv6_form(server_addr));
    EXPECT_EQ(s.latest_datagram_source(0), udp::to_ipv6_form(udp::from_ipv6_form(client->local_addr().value())));
    EXPECT_EQ(c.latest_datagram_source(1), std::nullopt);
    // NAT traversal was not offered here.
    EXPECT_EQ(c.add_local_candidate(server_addr).error().kind, NatTraversalError::NotNegotiated);
    EXPECT_EQ(c.initiate_nat_traversal().error().kind, NatTraversalError::NotNegotiated);
    // The server's ids for a new path come after the handshake: retry while they are on their way.
    error::Result<PathId, OpenPathError> id = tl::unexpected(OpenPathError::ConnectionIdsExhausted);
    for (int i = 0; i < 200 && !id; ++i) {
      id = c.open_path(server_addr, asio::ip::make_address("127.0.0.1"), PathStatus::Backup);
      if (!id) {
        EXPECT_TRUE(is_retryable(id.error())) << to_string(id.error());
        auto nap = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(5));
        co_await std::move(nap);
      }
    }
    if (!id) {
      ADD_FAILURE() << "no path";
      co_return;
    }
    EXPECT_EQ(*id, 1u);
    auto up = next_of(c, PathEvent::Kind::Established);
    auto e = co_await std::move(up);
    EXPECT_TRUE(e && e->path == *id);
    auto np = c.network_path(*id);
    EXPECT_TRUE(np && np->local_ip);
    EXPECT_EQ(c.set_path_status(*id, PathStatus::Available).value(), PathStatus::Backup);
    // The server hears Backup (the path opened so) and then Available, in that order.
    std::vector<PathStatus> heard;
    while (heard.size() < 2) {
      auto remote = next_of(s, PathEvent::Kind::RemoteStatus);
      auto rs = co_await std::move(remote);
      if (!rs) break;
      heard.push_back(rs->status);
    }
    EXPECT_EQ(heard, (std::vector<PathStatus>{PathStatus::Backup, PathStatus::Available}));
    EXPECT_TRUE(c.ping_path(*id));
    EXPECT_EQ(c.set_path_max_idle_timeout(*id, std::chrono::seconds(30)).value(), std::nullopt);
    auto stats = c.path_stats(*id);
    EXPECT_TRUE(stats && stats->sent_packets > 0);

    EXPECT_TRUE(c.close_path(*id));
    EXPECT_EQ(c.close_path(*id).error(), ClosePathError::AlreadyClosed);
    EXPECT_EQ(c.close_path(0).error(), ClosePathError::LastOpenPath);
    auto gone = next_of(c, PathEvent::Kind::Abandoned);
    auto ab = co_await std::move(gone);
    EXPECT_TRUE(ab && ab->reason == PathAbandonReason::ApplicationClosed);
    auto discarded = next_of(c, PathEvent::Kind::Discarded);
    auto di = co_await std::move(discarded);
    EXPECT_TRUE(di && di->path == *id);
    EXPECT_FALSE(c.path_stats(*id));

    // A network change that leaves no path standing: a fresh path replaces path 0.
    client->handle_network_change([](const NetworkPath&) { return false; });
    auto zero_gone = next_of(c, PathEvent::Kind::Abandoned);
    auto z = co_await std::move(zero_gone);
    EXPECT_TRUE(z && z->path == 0 && z->reason == PathAbandonReason::UnusableAfterNetworkChange);
    auto fresh = next_of(c, PathEvent::Kind::Established);
    auto f = co_await std::move(fresh);
    EXPECT_TRUE(f && f->path > *id);

    // Once the connection has ended the event stream ends too.
    c.close(0, "done");
    auto end = next_of(c, PathEvent::Kind::Established);
    EXPECT_FALSE(co_await std::move(end));
    EXPECT_EQ(c.set_path_status(0, PathStatus::Backup).error(), PathError::Closed);
    auto cl = c.closed();
    auto closed = co_await std::move(cl);
    EXPECT_FALSE(closed.paths.empty());
  }());
  client.reset();
  server.reset();
  rt->shutdown();
}


// Waits (on the real clock, bounded) until `ready` holds.
template <class F>
asio::awaitable<bool> eventually(F ready) {
  for (int i = 0; i < 400; ++i) {
    if (ready()) co_return true;
    auto nap = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(5));
    co_await std::move(nap);
  }
  co_return ready();
}

udp::Endpoint with_port(std::uint16_t port) { return udp::Endpoint(asio::ip::make_address("127.0.0.1"), port); }

// NAT-traversal and address-discovery handles over loopback, the client asking for observed
// addresses and the server sending them: candidates both ways with their notices (and the missed
// count once the reader falls behind), rounds for the client only, and the watch.
TEST(QuicDriverNat, CandidatesRoundsAndObservedAddressThroughTheHandles) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  EndpointConfig client_config;
  client_config.transport.max_concurrent_paths = 8;
  client_config.transport.nat_traversal_limit = 32;
  client_config.transport.address_discovery = AddressDiscoveryRole::ReceiveOnly;
  EndpointConfig server_config = client_config;
  server_config.transport.address_discovery = AddressDiscoveryRole::Send;
  auto server_ctx = context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  auto ss = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint server_addr = udp::from_ipv6_form(ss->local_addr().value());
  auto cs = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint client_addr = udp::from_ipv6_form(cs->local_addr().value());
  std::optional<Endpoint> server = Endpoint::create(server_config, sc, std::move(ss), *rt).value();
  std::optional<Endpoint> client = Endpoint::create(client_config, std::nullopt, std::move(cs), *rt).value();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto op = test::connect_pair(*rt, *client, *server, cc, server_addr,
                                 crypto::endpoint_server_name(server_ctx->public_key()));
    auto ends = co_await std::move(op);
    Connection c = ends.first;
    Connection s = ends.second;

    // The server observes the client at its socket's address and says so.
    auto watch = c.watch_observed_address();
    auto first = watch.next();
    auto seen = co_await std::move(first);
    EXPECT_TRUE(seen && udp::from_ipv6_form(*seen) == client_addr);
    // A server in the Send role gets no reports: its watch ends at once.
    auto server_watch = s.watch_observed_address();
    auto none = server_watch.next();
    EXPECT_FALSE(co_await std::move(none));

    // Candidates flow both ways; each side hears the other's as notices.
    EXPECT_TRUE(c.add_local_candidate(client_addr));
    EXPECT_TRUE(s.add_local_candidate(server_addr));
    EXPECT_EQ(c.local_candidates().value().size(), 1u);
    auto at_server = s.next_candidate_notice();
    auto n = co_await std::move(at_server);
    EXPECT_TRUE(n && n->kind == CandidateNotice::Kind::Added && udp::from_ipv6_form(to_udp_endpoint(n->address)) == client_addr);
    auto at_client = c.next_candidate_notice();
    n = co_await std::move(at_client);
    EXPECT_TRUE(n && n->kind == CandidateNotice::Kind::Added && udp::from_ipv6_form(to_udp_endpoint(n->address)) == server_addr);
    EXPECT_EQ(c.remote_candidates().value().size(), 1u);

    // Rounds: refused to the server, the client probes the server's candidate.
    EXPECT_EQ(s.initiate_nat_traversal().error().kind, NatTraversalError::NotAllowedForThisSide);
    auto probed = c.initiate_nat_traversal();
    EXPECT_TRUE(probed && probed->size() == 1 && udp::from_ipv6_form(probed->front()) == server_addr);

    // More notices than the server keeps while it does not read: a Lagged notice with the count comes
    // first, then the newest ones in order.
    for (std::uint16_t i = 0; i < 40; ++i) {
      EXPECT_TRUE(c.add_local_candidate(with_port(1000 + i)));
      EXPECT_TRUE(c.remove_local_candidate(with_port(1000 + i)));
    }
    EXPECT_TRUE(c.add_local_candidate(with_port(2000)));
    auto all_in = eventually([&] {
      auto r = s.remote_candidates().value();
      return r.size() == 2 && udp::from_ipv6_form(r.back()) == with_port(2000);
    });
    const bool arrived = co_await std::move(all_in);
    EXPECT_TRUE(arrived);
    auto lag = s.next_candidate_notice();
    n = co_await std::move(lag);
    // 81 notices since the first was read, 64 kept.
    EXPECT_TRUE(n && n->kind == CandidateNotice::Kind::Lagged && n->missed == 17) << (n ? n->missed : 0);
    CandidateNotice last{};
    for (int i = 0; i < 64; ++i) {
      auto next = s.next_candidate_notice();
      auto k = co_await std::move(next);
      if (!k) break;
      last = *k;
    }
    EXPECT_TRUE(last.kind == CandidateNotice::Kind::Added && udp::from_ipv6_form(to_udp_endpoint(last.address)) == with_port(2000));
    EXPECT_TRUE(c.remove_local_candidate(client_addr));
    auto removed = s.next_candidate_notice();
    n = co_await std::move(removed);
    EXPECT_TRUE(n && n->kind == CandidateNotice::Kind::Removed && udp::from_ipv6_form(to_udp_endpoint(n->address)) == client_addr);

    // Once the connection has ended: ConnectionClosed, and the notices and the watch end.
    c.close(0, "done");
    EXPECT_EQ(c.local_candidates().error().kind, NatTraversalError::ConnectionClosed);
    EXPECT_EQ(c.add_local_candidate(client_addr).error().kind, NatTraversalError::ConnectionClosed);
    EXPECT_EQ(c.initiate_nat_traversal().error().kind, NatTraversalError::ConnectionClosed);
    auto ended = c.next_candidate_notice();
    EXPECT_FALSE(co_await std::move(ended));
    auto watch_end = watch.next();
    EXPECT_FALSE(co_await std::move(watch_end));
  }());
  client.reset();
  server.reset();
  rt->shutdown();
}
}  // namespace
}  // namespace platform::quic::driver

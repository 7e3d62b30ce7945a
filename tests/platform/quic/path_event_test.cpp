#include "platform/quic/path_event.h"

#include <gtest/gtest.h>

#include "support/quic/endpoint_pair.h"

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EndpointPair;
using testing::LinkConditions;
using testing::pattern;
using testing::peer_of;
using testing::SimAddress;
using testing::SimDatagram;

ConnectionConfig multipath_config(std::uint32_t paths = 8) {
  ConnectionConfig c;
  c.max_concurrent_paths = paths;
  return c;
}

// A client with two local addresses (A for path 0, B for further paths) and a server S. The A link
// is slower than the B link unless a test says otherwise.
struct TwoPaths {
  explicit TwoPaths(std::uint64_t seed, ConnectionConfig client = multipath_config(),
                    ConnectionConfig server = multipath_config())
      : p(seed, client, server) {
    p.add_client_address(b);
    set(a, milliseconds(30));
    set(b, milliseconds(5));
  }
  void set(SimAddress local, Duration delay, double loss = 0, bool cut = false) {
    LinkConditions c;
    c.delay = delay;
    c.loss = loss;
    c.cut = cut;
    p.net.set_link(local, p.server_addr, c);
    p.net.set_link(p.server_addr, local, c);
  }
  NetworkPath via_b() const { return NetworkPath{peer_of(p.server_addr), peer_of(b).ip}; }

  // Opens a path over B and runs until the client reports it established.
  std::optional<PathId> open_b(PathStatus status = PathStatus::Available) {
    auto id = p.client_conn().open_path(via_b(), status, p.now);
    if (!id) return std::nullopt;
    bool up = p.run_until([&] {
      drain();
      return established(*id);
    });
    if (!up) return std::nullopt;
    return *id;
  }
  void drain() {
    while (auto e = p.client_conn().poll_path_event()) client_events.push_back(*e);
    if (p.server.connection(p.server_handle))
      while (auto e = p.server_conn().poll_path_event()) server_events.push_back(*e);
  }
  bool saw(const std::vector<PathEvent>& events, PathEvent::Kind kind, PathId id) const {
    return std::any_of(events.begin(), events.end(), [&](const PathEvent& e) { return e.kind == kind && e.path == id; });
  }
  bool established(PathId id) const { return saw(client_events, PathEvent::Kind::Established, id); }

  EndpointPair p;
  const SimAddress a{0x0a000001, 5000};
  const SimAddress b{0x0a000101, 5001};
  std::vector<PathEvent> client_events, server_events;
};

TEST(QuicMultipath, NegotiatedPathValidatesCarriesDataAndReportsItsOwnRtt) {
  TwoPaths t(21);
  ASSERT_TRUE(t.p.connect());
  ASSERT_TRUE(t.p.client_conn().multipath());
  ASSERT_TRUE(t.p.server_conn().multipath());
  // The server's connection ids for path 1 reach the client after the handshake.
  t.p.run_for(milliseconds(200));
  auto id = t.open_b();
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, 1u);
  const Bytes data = pattern(400000);
  EXPECT_EQ(transfer(t.p, data), data);
  t.drain();
  EXPECT_TRUE(t.saw(t.server_events, PathEvent::Kind::Established, 1));
  const Path* server_path = t.p.server_conn().path(1);
  ASSERT_TRUE(server_path);
  EXPECT_EQ(server_path->network().remote, peer_of(t.b));
  auto fast = t.p.client_conn().path_stats(1);
  auto slow = t.p.client_conn().path_stats(0);
  ASSERT_TRUE(fast && slow);
  EXPECT_TRUE(fast->rtt_measured);
  EXPECT_LT(fast->rtt, milliseconds(25));
  // Acknowledgements come back by the fast path, so the slow one measures its own delay plus that.
  EXPECT_GT(slow->rtt, fast->rtt * 2);
  EXPECT_GT(fast->sent_bytes, 50000u);
  // Opening the same network path again returns the open one.
  EXPECT_EQ(t.p.client_conn().open_path(t.via_b(), PathStatus::Available, t.p.now), *id);
}

TEST(QuicMultipath, PathOperationsRefuseWhatTheyMayNot) {
  struct Case {
    const char* name;
    std::uint32_t server_paths;
  };
  // Multipath needs both sides.
  {
    TwoPaths t(22, multipath_config(), multipath_config(0));
    ASSERT_TRUE(t.p.connect());
    EXPECT_FALSE(t.p.client_conn().multipath());
    EXPECT_EQ(t.p.client_conn().open_path(t.via_b(), PathStatus::Available, t.p.now).error(),
              OpenPathError::MultipathNotNegotiated);
    EXPECT_EQ(t.p.client_conn().close_path(0, t.p.now).error(), ClosePathError::NotNegotiated);
    // Status and idle timeout still apply to the single path.
    EXPECT_EQ(t.p.client_conn().set_path_status(0, PathStatus::Backup).value(), PathStatus::Available);
  }
  TwoPaths t(23);
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  Connection& c = t.p.client_conn();
  EXPECT_EQ(t.p.server_conn().open_path(NetworkPath{peer_of(t.a), std::nullopt}, PathStatus::Available, t.p.now).error(),
            OpenPathError::ServerMayNotOpen);
  EXPECT_EQ(c.open_path(NetworkPath{PeerAddress{}, std::nullopt}, PathStatus::Available, t.p.now).error(),
            OpenPathError::InvalidRemote);
  EXPECT_EQ(c.close_path(0, t.p.now).error(), ClosePathError::LastOpenPath);
  EXPECT_EQ(c.close_path(5, t.p.now).error(), ClosePathError::AlreadyClosed);
  EXPECT_EQ(c.set_path_status(5, PathStatus::Backup).error(), PathError::Closed);
  EXPECT_EQ(c.ping_path(5).error(), PathError::Closed);
  EXPECT_FALSE(c.path_stats(5));
  EXPECT_FALSE(is_retryable(OpenPathError::MultipathNotNegotiated));
  EXPECT_TRUE(is_retryable(OpenPathError::PathIdLimitReached));
  EXPECT_EQ(to_string(PathAbandonReason::UnusableAfterNetworkChange), "unusable after network change");
  EXPECT_EQ(to_string(OpenPathError::PathIdLimitReached), "path id limit reached");
  auto id = t.open_b();
  ASSERT_TRUE(id);
  EXPECT_EQ(c.set_path_max_idle_timeout(*id, seconds(30)).value(), std::nullopt);
  EXPECT_EQ(c.set_path_max_idle_timeout(*id, seconds(5)).value(), seconds(30));
  ASSERT_TRUE(c.close_path(*id, t.p.now));
  EXPECT_EQ(c.close_path(*id, t.p.now).error(), ClosePathError::AlreadyClosed);
  // Abandoned paths keep their statistics until discarded.
  EXPECT_TRUE(c.path_stats(*id));
  ASSERT_TRUE(t.p.run_until([&] {
    t.drain();
    return t.saw(t.client_events, PathEvent::Kind::Discarded, *id);
  }));
  EXPECT_FALSE(c.path_stats(*id));
  EXPECT_TRUE(t.saw(t.server_events, PathEvent::Kind::Abandoned, *id));
}

TEST(QuicMultipath, DyingPathIsAbandonedAndTrafficContinuesOnTheOther) {
  ConnectionConfig cc = multipath_config();
  cc.path_idle_timeout = seconds(2);
  TwoPaths t(24, cc, multipath_config());
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  auto id = t.open_b();
  ASSERT_TRUE(id);
  auto sid = t.p.client_conn().open_stream(true);
  ASSERT_TRUE(sid);
  const Bytes data = pattern(2000000);
  t.p.client_conn().write(*sid, data);
  t.p.client_conn().finish(*sid);
  Bytes got;
  std::optional<std::uint64_t> rid;
  auto read = [&] {
    if (!rid) rid = t.p.server_conn().accept_stream(true);
    if (rid) t.p.server_conn().read(*rid, got, 1 << 20);
  };
  // Part way through, the fast path dies in both directions.
  ASSERT_TRUE(t.p.run_until([&] {
    read();
    return got.size() > 300000;
  }));
  t.set(t.b, milliseconds(5), 0, true);
  ASSERT_TRUE(t.p.run_until(
      [&] {
        read();
        t.drain();
        return rid && t.p.server_conn().read_finished(*rid);
      },
      seconds(60)));
  EXPECT_EQ(got, data);
  ASSERT_TRUE(t.p.run_until([&] {
    t.drain();
    return t.saw(t.client_events, PathEvent::Kind::Discarded, *id);
  }));
  auto abandoned = std::find_if(t.client_events.begin(), t.client_events.end(), [&](const PathEvent& e) {
    return e.kind == PathEvent::Kind::Abandoned && e.path == *id;
  });
  ASSERT_NE(abandoned, t.client_events.end());
  EXPECT_EQ(abandoned->reason, PathAbandonReason::TimedOut);
  EXPECT_EQ(t.p.client_conn().open_paths(), std::vector<PathId>{0});
  EXPECT_TRUE(t.p.alive());
}

TEST(QuicMultipath, StatusChangesMoveTraffic) {
  TwoPaths t(25);
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  auto id = t.open_b();
  ASSERT_TRUE(id);
  std::uint64_t to_a = 0, to_b = 0;
  t.p.on_server_send = [&](const SimDatagram& d) { (d.to == t.b ? to_b : to_a) += d.bytes.size(); };
  // Server to client: both paths available, the faster one (B) carries the bulk.
  auto download = [&](std::size_t n) {
    auto sid = t.p.server_conn().open_stream(false);
    EXPECT_TRUE(sid);
    t.p.server_conn().write(*sid, pattern(n));
    t.p.server_conn().finish(*sid);
    std::optional<std::uint64_t> rid;
    Bytes got;
    EXPECT_TRUE(t.p.run_until([&] {
      if (!rid) rid = t.p.client_conn().accept_stream(false);
      if (rid) t.p.client_conn().read(*rid, got, 1 << 20);
      return rid && t.p.client_conn().read_finished(*rid);
    }));
    EXPECT_EQ(got.size(), n);
  };
  // Both paths available: both carry data.
  download(300000);
  EXPECT_GT(to_b, (to_a + to_b) / 5);
  // The client asks for B to be a backup only: the server moves its data to A.
  ASSERT_EQ(t.p.client_conn().set_path_status(*id, PathStatus::Backup).value(), PathStatus::Available);
  ASSERT_TRUE(t.p.run_until([&] {
    t.drain();
    return t.saw(t.server_events, PathEvent::Kind::RemoteStatus, *id);
  }));
  EXPECT_EQ(t.server_events.back().status, PathStatus::Backup);
  to_a = to_b = 0;
  download(300000);
  EXPECT_LT(to_b, to_a / 20);
  // And back.
  ASSERT_EQ(t.p.client_conn().set_path_status(*id, PathStatus::Available).value(), PathStatus::Backup);
  t.p.run_for(milliseconds(200));
  to_a = to_b = 0;
  download(300000);
  EXPECT_GT(to_b, (to_a + to_b) / 5);
}

TEST(QuicMultipath, PathIdsAreNeverReusedAndTheLimitIsRaisedAsPathsGo) {
  // Two paths at once: path 0 and one more.
  TwoPaths t(26, multipath_config(2), multipath_config(2));
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  Connection& c = t.p.client_conn();
  for (PathId expect = 1; expect <= 5; ++expect) {
    SCOPED_TRACE(expect);
    std::optional<PathId> id;
    // Right after a discard the peer's new limit and ids may still be on their way: retry.
    ASSERT_TRUE(t.p.run_until([&] {
      auto r = c.open_path(t.via_b(), PathStatus::Available, t.p.now);
      if (!r) {
        EXPECT_TRUE(is_retryable(r.error())) << to_string(r.error());
        return false;
      }
      id = *r;
      return true;
    }));
    EXPECT_EQ(*id, expect);
    ASSERT_TRUE(t.p.run_until([&] {
      t.drain();
      return t.established(*id);
    }));
    // With both paths open the limit is reached.
    auto third = c.open_path(NetworkPath{peer_of(t.p.server_addr), peer_of(SimAddress{0x0a000201, 1}).ip},
                             PathStatus::Available, t.p.now);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), OpenPathError::PathIdLimitReached);
    ASSERT_TRUE(c.close_path(*id, t.p.now));
    ASSERT_TRUE(t.p.run_until([&] {
      t.drain();
      return t.saw(t.client_events, PathEvent::Kind::Discarded, *id) &&
             t.saw(t.server_events, PathEvent::Kind::Discarded, *id);
    }));
  }
  EXPECT_EQ(transfer(t.p, pattern(50000)), pattern(50000));
}

TEST(QuicMultipath, TheSmallerAnnouncedLimitHoldsForBothSides) {
  struct Case {
    const char* name;
    std::uint32_t client_paths, server_paths;
  };
  const Case cases[] = {{"server allows fewer", 8, 2}, {"client allows fewer", 2, 8}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TwoPaths t(30, multipath_config(k.client_paths), multipath_config(k.server_paths));
    ASSERT_TRUE(t.p.connect());
    t.p.run_for(milliseconds(200));
    ASSERT_TRUE(t.open_b());
    auto second = t.p.client_conn().open_path(
        NetworkPath{peer_of(t.p.server_addr), peer_of(SimAddress{0x0a000201, 1}).ip}, PathStatus::Available, t.p.now);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), OpenPathError::PathIdLimitReached);
  }
}

TEST(QuicMultipath, NetworkChangeReplacesPathsThatMayNotStay) {
  TwoPaths t(27);
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  auto id = t.open_b();
  ASSERT_TRUE(id);
  const NetworkPath np = t.p.client_conn().path(*id)->network();
  t.p.client.handle_network_change([&](const NetworkPath& n) { return !(n == np); }, t.p.now);
  t.drain();
  auto abandoned = std::find_if(t.client_events.begin(), t.client_events.end(), [&](const PathEvent& e) {
    return e.kind == PathEvent::Kind::Abandoned && e.path == *id;
  });
  ASSERT_NE(abandoned, t.client_events.end());
  EXPECT_EQ(abandoned->reason, PathAbandonReason::UnusableAfterNetworkChange);
  // Its replacement goes to the same remote from whatever local address the socket picks (the old
  // one is what the change may have taken): path 0 is such a path already, so it is reused.
  EXPECT_EQ(t.p.client_conn().open_paths(), std::vector<PathId>{0});
  EXPECT_EQ(t.p.client_conn().all_path_stats().size(), 2u);  // and the abandoned one until discarded
  EXPECT_EQ(transfer(t.p, pattern(100000)), pattern(100000));
}

// A path opened without a local address is asked about by the one its packets arrive at: when the
// change took that address away, the path is replaced by one from the address left.
TEST(QuicMultipath, NetworkChangeJudgesAPathByTheLocalAddressItsPacketsArriveAt) {
  TwoPaths t(28);
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  const Path& zero = *t.p.client_conn().path(0);
  EXPECT_EQ(zero.network().local_ip, std::nullopt);
  EXPECT_EQ(zero.known_network().local_ip, peer_of(t.a).ip);
  EXPECT_EQ(t.p.server_conn().path(0)->known_network().local_ip, peer_of(t.p.server_addr).ip);

  // Address A is gone; B is what is left.
  t.p.client_moves_to(t.b);
  const std::vector<IpAddress> local_addrs{peer_of(t.b).ip};
  std::vector<NetworkPath> asked;
  t.p.client.handle_network_change(
      [&](const NetworkPath& n) {
        asked.push_back(n);
        return !n.local_ip || std::find(local_addrs.begin(), local_addrs.end(), *n.local_ip) != local_addrs.end();
      },
      t.p.now);
  EXPECT_EQ(asked, (std::vector<NetworkPath>{NetworkPath{peer_of(t.p.server_addr), peer_of(t.a).ip}}));
  t.drain();
  ASSERT_TRUE(t.saw(t.client_events, PathEvent::Kind::Abandoned, 0));
  EXPECT_EQ(t.client_events.back().reason, PathAbandonReason::UnusableAfterNetworkChange);
  const auto open = t.p.client_conn().open_paths();
  ASSERT_EQ(open.size(), 1u);
  const PathId fresh = open.front();
  ASSERT_TRUE(t.p.run_until([&] {
    t.drain();
    return t.established(fresh);
  }));
  EXPECT_EQ(t.p.client_conn().path(fresh)->known_network().local_ip, peer_of(t.b).ip);
  EXPECT_EQ(transfer(t.p, pattern(100000)), pattern(100000));
}

TEST(QuicMultipath, KeepAliveHoldsAQuietPathOpen) {
  struct Case {
    const char* name;
    std::optional<Duration> keep_alive;
    bool stays;
  };
  const Case cases[] = {{"with keep-alive", seconds(1), true}, {"without", std::nullopt, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectionConfig cc = multipath_config();
    cc.path_idle_timeout = seconds(3);
    cc.path_keep_alive = k.keep_alive;
    cc.keep_alive = seconds(1);  // the connection itself stays up either way
    ConnectionConfig sc = multipath_config();
    sc.keep_alive = seconds(1);
    TwoPaths t(28, cc, sc);
    // B is the slower path: the connection's own keep-alives go by A and leave B quiet.
    t.set(t.a, milliseconds(5));
    t.set(t.b, milliseconds(30));
    ASSERT_TRUE(t.p.connect());
    t.p.run_for(milliseconds(200));
    auto id = t.open_b();
    ASSERT_TRUE(id);
    t.p.run_for(seconds(10));
    t.drain();
    EXPECT_EQ(!t.saw(t.client_events, PathEvent::Kind::Abandoned, *id), k.stays);
    EXPECT_TRUE(t.p.alive());
  }
}

TEST(QuicMultipath, EventsBeyondTheQueueAreReportedAsLag) {
  TwoPaths t(29);
  // Equal delays keep the status frames in order whichever path they take.
  t.set(t.b, milliseconds(30));
  ASSERT_TRUE(t.p.connect());
  t.p.run_for(milliseconds(200));
  auto id = t.open_b();
  ASSERT_TRUE(id);
  t.drain();
  // Every status change of the server's reaches the client as an event; nobody reads them.
  const std::size_t changes = Connection::kPathEventCapacity + 36;
  for (std::size_t i = 0; i < changes; ++i) {
    (void)t.p.server_conn().set_path_status(*id, i % 2 ? PathStatus::Available : PathStatus::Backup);
    t.p.run_for(milliseconds(1));
  }
  t.p.run_for(milliseconds(300));
  auto first = t.p.client_conn().poll_path_event();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, PathEvent::Kind::Lagged);
  EXPECT_EQ(first->missed, changes - Connection::kPathEventCapacity);
  std::size_t rest = 0;
  while (auto e = t.p.client_conn().poll_path_event()) {
    EXPECT_EQ(e->kind, PathEvent::Kind::RemoteStatus);
    ++rest;
  }
  EXPECT_EQ(rest, Connection::kPathEventCapacity);
}

TEST(QuicAddressDiscovery, ObservedAddressesAreReportedAndFollowChanges) {
  struct Case {
    const char* name;
    AddressDiscoveryRole client;
    AddressDiscoveryRole server;
    bool reported;
  };
  const Case cases[] = {
      {"client asks, server sends", AddressDiscoveryRole::ReceiveOnly, AddressDiscoveryRole::Send, true},
      {"client does not ask", AddressDiscoveryRole::None, AddressDiscoveryRole::Send, false},
      {"server does not send", AddressDiscoveryRole::ReceiveOnly, AddressDiscoveryRole::None, false},
      {"both only send", AddressDiscoveryRole::Send, AddressDiscoveryRole::Send, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig cc, sc;
    cc.address_discovery = c.client;
    sc.address_discovery = c.server;
    EndpointPair p(31, cc, sc);
    ASSERT_TRUE(p.connect());
    const SimAddress first = p.client_addrs.front();
    std::vector<PeerAddress> seen;
    auto drain = [&] {
      while (auto e = p.client_conn().poll_path_event())
        if (e->kind == PathEvent::Kind::ObservedAddr) seen.push_back(e->address);
    };
    p.run_for(milliseconds(300));
    drain();
    if (!c.reported) {
      EXPECT_TRUE(seen.empty());
      EXPECT_FALSE(p.client_conn().observed_address());
      EXPECT_TRUE(p.alive());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], peer_of(first));
    EXPECT_EQ(p.client_conn().observed_address(), peer_of(first));
    // The NAT gives the client a new port: the server follows and reports it.
    const SimAddress rebound{first.host, 40001};
    p.net.rebind(first, rebound);
    p.add_client_address(rebound);
    EXPECT_EQ(transfer(p, pattern(20000)), pattern(20000));
    p.run_for(milliseconds(300));
    drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], peer_of(rebound));
    EXPECT_EQ(p.client_conn().observed_address(), peer_of(rebound));
  }
}

}  // namespace
}  // namespace platform::quic

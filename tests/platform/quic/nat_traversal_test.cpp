#include "platform/quic/nat_traversal.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/endpoint.h"
#include "support/quic/endpoint_pair.h"

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LinkConditions;
using testing::pattern;
using testing::peer_of;
using testing::SimAddress;
using testing::SimNetwork;

PeerAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return PeerAddress{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, port};
}

TEST(QuicNatCandidates, LimitsDuplicatesRemovalsAndLag) {
  NatCandidates n(2);
  auto first = n.add_local(v4(1, 1, 1, 1, 1));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sequence, 0u);
  EXPECT_FALSE(*n.add_local(v4(1, 1, 1, 1, 1)));  // already advertised: nothing to send
  ASSERT_TRUE(n.add_local(v4(2, 2, 2, 2, 2)));
  EXPECT_EQ(n.add_local(v4(3, 3, 3, 3, 3)).error(), NatTraversalError::TooManyAddresses);
  auto removed = n.remove_local(v4(1, 1, 1, 1, 1));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->sequence, 0u);
  EXPECT_FALSE(n.remove_local(v4(1, 1, 1, 1, 1)));
  // Sequence numbers are not reused after a removal.
  EXPECT_EQ((*n.add_local(v4(3, 3, 3, 3, 3)))->sequence, 2u);

  // Remote: a peer cannot grow our list beyond the limit; retransmissions change nothing.
  n.on_add({0, v4(9, 9, 9, 9, 9)});
  n.on_add({0, v4(9, 9, 9, 9, 9)});
  n.on_add({1, v4(8, 8, 8, 8, 8)});
  n.on_add({2, v4(7, 7, 7, 7, 7)});
  EXPECT_EQ(n.remote().size(), 2u);
  n.on_remove({0});
  n.on_remove({5});
  EXPECT_EQ(n.remote().size(), 1u);
  std::vector<CandidateNotice::Kind> kinds;
  while (auto notice = n.poll_notice()) kinds.push_back(notice->kind);
  EXPECT_EQ(kinds, (std::vector<CandidateNotice::Kind>{CandidateNotice::Kind::Added, CandidateNotice::Kind::Added,
                                                       CandidateNotice::Kind::Removed}));
  // Unread notices beyond the queue become one Lagged notice before the rest.
  NatCandidates big(1000);
  for (std::uint64_t i = 0; i < NatCandidates::kNoticeCapacity + 5; ++i) big.on_add({i, v4(1, 2, 3, 4, 1)});
  auto lag = big.poll_notice();
  ASSERT_TRUE(lag);
  EXPECT_EQ(lag->kind, CandidateNotice::Kind::Lagged);
  EXPECT_EQ(lag->missed, 5u);
}

// A NAT in front of one private host. Filtering is always address-and-port dependent (only a remote
// the mapping has sent to may answer); the mapping is endpoint-independent (one external port for
// every destination, the private port itself) or address-and-port dependent (a new port for each
// destination after the first).
struct SimNat {
  std::uint32_t outside_host;
  bool endpoint_independent;
  std::map<std::pair<SimAddress, SimAddress>, std::uint16_t> ports;
  std::map<std::uint16_t, SimAddress> inside_of;
  std::set<std::pair<std::uint16_t, SimAddress>> allowed;
  std::uint16_t next_port = 20000;

  SimAddress out(SimAddress inside, SimAddress dest) {
    const auto key = std::pair{inside, endpoint_independent ? SimAddress{} : dest};
    auto it = ports.find(key);
    if (it == ports.end()) {
      const std::uint16_t port = inside_of.count(inside.port) ? next_port++ : inside.port;
      it = ports.emplace(key, port).first;
      inside_of[port] = inside;
    }
    allowed.insert({it->second, dest});
    return SimAddress{outside_host, it->second};
  }
  std::optional<SimAddress> in(SimAddress from, SimAddress to) const {
    if (!allowed.count({to.port, from})) return std::nullopt;
    return inside_of.at(to.port);
  }
};

ConnectionConfig nat_config() {
  ConnectionConfig c;
  c.max_concurrent_paths = 8;
  c.nat_traversal_limit = 32;
  return c;
}

// A client and a server, each behind its own NAT, joined first by a relay (path 0), then, if a round
// succeeds, directly. The candidates each side advertises are its NAT mapping as an outside observer
// sees it.
struct NatWorld {
  explicit NatWorld(bool endpoint_independent, ConnectionConfig cc = nat_config(), ConnectionConfig sc = nat_config())
      : client(cc), server(sc), client_nat{0x64000001, endpoint_independent, {}, {}, {}},
        server_nat{0x64000002, endpoint_independent, {}, {}, {}} {
    LinkConditions relay;
    relay.delay = milliseconds(40);
    for (SimAddress a : {relay_c, relay_s}) {
      net.set_link(client_private, a, relay);
      net.set_link(server_private, a, relay);
    }
    LinkConditions direct;
    direct.delay = milliseconds(10);
    net.set_default(direct);
    client_candidate = client_nat.out(client_private, observer);
    server_candidate = server_nat.out(server_private, observer);
  }

  bool connect() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    auto server_ctx = std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
    seed.fill(6);
    auto client_ctx = std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
    auto s = crypto::make_server_tls_config(server_ctx, false);
    auto c = crypto::make_client_tls_config(client_ctx, false);
    s->alpn_protocols = c->alpn_protocols = {"test/1"};
    server.set_server_config(*s);
    client_handle = client.connect(*c, crypto::endpoint_server_name(server_ctx->public_key()), peer_of(relay_c), now);
    return run_until([&] {
      if (!server_handle) {
        if (auto h = server.accept()) server_handle = *h;
      }
      return server_handle && client.connection(client_handle) && cc().is_established() &&
             server.connection(server_handle) && sc().is_established();
    });
  }

  Connection& cc() { return *client.connection(client_handle); }
  Connection& sc() { return *server.connection(server_handle); }

  void step(Instant limit) {
    while (auto t = client.poll_transmit(now)) {
      const SimAddress to = testing::sim_of(t->destination);
      if (to == relay_c) net.send(client_private, relay_c, t->contents, now);
      else net.send(client_nat.out(client_private, to), to, t->contents, now);
    }
    while (auto t = server.poll_transmit(now)) {
      const SimAddress to = testing::sim_of(t->destination);
      if (to == relay_s) net.send(server_private, relay_s, t->contents, now);
      else net.send(server_nat.out(server_private, to), to, t->contents, now);
    }
    std::optional<Instant> next = net.next_delivery();
    for (auto t : {client.next_deadline(), server.next_deadline()})
      if (t && (!next || *t < *next)) next = t;
    now = next ? std::max(now, std::min(*next, limit)) : limit;
    for (auto& d : net.deliver_until(now)) {
      if (d.to == relay_c) {
        server.receive(peer_of(relay_s), d.bytes, now);
      } else if (d.to == relay_s) {
        client.receive(peer_of(relay_c), d.bytes, now);
      } else if (d.to.host == server_nat.outside_host) {
        if (server_nat.in(d.from, d.to)) server.receive(peer_of(d.from), d.bytes, now);
        else ++dropped_at_nat;
      } else if (d.to.host == client_nat.outside_host) {
        if (client_nat.in(d.from, d.to)) client.receive(peer_of(d.from), d.bytes, now);
        else ++dropped_at_nat;
      }
    }
    client.on_timeout(now);
    server.on_timeout(now);
  }
  bool run_until(const std::function<bool()>& done, Duration limit = seconds(30)) {
    const Instant stop = now + limit;
    for (int i = 0; i < 1000000 && !done(); ++i) {
      if (now >= stop) return done();
      step(stop);
    }
    return done();
  }

  const SimAddress client_private{0xc0a80001, 5000}, server_private{0xc0a80101, 443};
  const SimAddress relay_c{0x0a0a0a0a, 3340}, relay_s{0x0a0a0a0b, 3341}, observer{0x08080808, 3478};
  SimNetwork net{41};
  Instant now{};
  Endpoint client;
  Endpoint server;
  SimNat client_nat, server_nat;
  SimAddress client_candidate, server_candidate;
  ConnectionHandle client_handle = 0, server_handle = 0;
  std::uint64_t dropped_at_nat = 0;
};

TEST(QuicNatTraversal, CandidatesFlowBothWaysWithNotices) {
  NatWorld w(true);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.cc().nat_traversal());
  ASSERT_TRUE(w.cc().add_local_candidate(peer_of(w.client_candidate)));
  ASSERT_TRUE(w.sc().add_local_candidate(peer_of(w.server_candidate)));
  EXPECT_EQ(w.cc().local_candidates().value(), std::vector<PeerAddress>{peer_of(w.client_candidate)});
  ASSERT_TRUE(w.run_until([&] {
    return w.cc().remote_candidates().value().size() == 1 && w.sc().remote_candidates().value().size() == 1;
  }));
  EXPECT_EQ(w.cc().remote_candidates().value()[0], peer_of(w.server_candidate));
  EXPECT_EQ(w.sc().remote_candidates().value()[0], peer_of(w.client_candidate));
  auto added = w.cc().poll_candidate_notice();
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, CandidateNotice::Kind::Added);
  EXPECT_EQ(added->address, peer_of(w.server_candidate));
  ASSERT_TRUE(w.sc().remove_local_candidate(peer_of(w.server_candidate)));
  ASSERT_TRUE(w.run_until([&] { return w.cc().remote_candidates().value().empty(); }));
  auto removed = w.cc().poll_candidate_notice();
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->kind, CandidateNotice::Kind::Removed);

  // Refusals: only the client starts rounds, and only with addresses on both sides.
  EXPECT_EQ(w.sc().initiate_nat_traversal(w.now).error().kind, NatTraversalError::NotAllowedForThisSide);
  EXPECT_EQ(w.cc().initiate_nat_traversal(w.now).error().kind, NatTraversalError::NotEnoughAddresses);
}

TEST(QuicNatTraversal, WithoutTheExtensionEverythingSaysNotNegotiated) {
  ConnectionConfig off = nat_config();
  off.nat_traversal_limit = 0;
  NatWorld w(true, nat_config(), off);
  ASSERT_TRUE(w.connect());
  EXPECT_FALSE(w.cc().nat_traversal());
  EXPECT_EQ(w.cc().add_local_candidate(peer_of(w.client_candidate)).error().kind, NatTraversalError::NotNegotiated);
  EXPECT_EQ(w.cc().remote_candidates().error().kind, NatTraversalError::NotNegotiated);
  EXPECT_EQ(w.cc().initiate_nat_traversal(w.now).error().kind, NatTraversalError::NotNegotiated);
}

TEST(QuicNatTraversal, RoundOpensADirectPathBehindEndpointIndependentNatsOnly) {
  struct Case {
    const char* name;
    bool endpoint_independent;
    bool direct;
  };
  const Case cases[] = {{"endpoint-independent mapping", true, true},
                        {"address-and-port-dependent mapping", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NatWorld w(c.endpoint_independent);
    ASSERT_TRUE(w.connect());
    ASSERT_TRUE(w.cc().add_local_candidate(peer_of(w.client_candidate)));
    ASSERT_TRUE(w.sc().add_local_candidate(peer_of(w.server_candidate)));
    ASSERT_TRUE(w.run_until([&] { return !w.cc().remote_candidates().value().empty(); }));
    auto probed = w.cc().initiate_nat_traversal(w.now);
    ASSERT_TRUE(probed) << to_string(probed.error().kind);
    EXPECT_EQ(*probed, std::vector<PeerAddress>{peer_of(w.server_candidate)});
    std::vector<PathEvent> events;
    auto outcome = [&](PathEvent::Kind kind) {
      while (auto e = w.cc().poll_path_event()) events.push_back(*e);
      return std::any_of(events.begin(), events.end(), [&](const PathEvent& e) { return e.kind == kind; });
    };
    if (c.direct) {
      ASSERT_TRUE(w.run_until([&] { return outcome(PathEvent::Kind::Established); }, seconds(10)));
      const PathId id = events.back().path;
      EXPECT_EQ(w.cc().path(id)->network().remote, peer_of(w.server_candidate));
      EXPECT_EQ(w.sc().path(id)->network().remote, peer_of(w.client_candidate));
      // The direct path carries data once preferred.
      ASSERT_TRUE(w.cc().set_path_status(id, PathStatus::Available));
      ASSERT_TRUE(w.cc().set_path_status(0, PathStatus::Backup));
      auto sid = w.cc().open_stream(true);
      ASSERT_TRUE(sid);
      w.cc().write(*sid, pattern(100000));
      w.cc().finish(*sid);
      ASSERT_TRUE(w.run_until([&] { return w.cc().all_acked(*sid); }));
      EXPECT_GT(w.cc().path_stats(id)->sent_bytes, 100000u);
    } else {
      ASSERT_TRUE(w.run_until([&] { return outcome(PathEvent::Kind::Abandoned); }, seconds(20)));
      EXPECT_EQ(events.back().reason, PathAbandonReason::ValidationFailed);
      EXPECT_FALSE(outcome(PathEvent::Kind::Established));
      EXPECT_GT(w.dropped_at_nat, 0u);
      EXPECT_TRUE(w.cc().is_established());
    }
  }
}

// Candidates both sides advertised and a client that knows the server's: ready for a round.
void exchange_candidates(NatWorld& w) {
  ASSERT_TRUE(w.cc().add_local_candidate(peer_of(w.client_candidate)));
  ASSERT_TRUE(w.sc().add_local_candidate(peer_of(w.server_candidate)));
  ASSERT_TRUE(w.run_until([&] { return !w.cc().remote_candidates().value().empty(); }));
}

// Behind address-and-port-dependent NATs every probe of every round fails: each round still starts
// (the caller hears of the failure as the probe path's ValidationFailed), takes a fresh path id, and
// the server raises its path-id limit for each probe path it never saw, so rounds keep working long
// after the initial eight ids are spent.
TEST(QuicNatTraversal, FailedRoundsBehindAddressAndPortDependentNatsNeverUseUpThePathIds) {
  NatWorld w(false);
  ASSERT_TRUE(w.connect());
  exchange_candidates(w);
  PathId last = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    auto probed = w.cc().initiate_nat_traversal(w.now);
    ASSERT_TRUE(probed) << to_string(probed.error().kind)
                        << (probed.error().path_error ? " / " + std::string(to_string(*probed.error().path_error)) : "");
    EXPECT_EQ(*probed, std::vector<PeerAddress>{peer_of(w.server_candidate)});
    std::optional<PathEvent> abandoned;
    bool discarded = false;
    ASSERT_TRUE(w.run_until([&] {
      while (auto e = w.cc().poll_path_event()) {
        EXPECT_NE(e->kind, PathEvent::Kind::Established);
        if (e->kind == PathEvent::Kind::Abandoned) abandoned = e;
        if (e->kind == PathEvent::Kind::Discarded && abandoned && e->path == abandoned->path) discarded = true;
      }
      return discarded;
    }, seconds(30)));
    EXPECT_EQ(abandoned->reason, PathAbandonReason::ValidationFailed);
    EXPECT_GT(abandoned->path, last);  // never reused
    last = abandoned->path;
    // The server's raised limit travels with its next packet on path 0.
    w.run_until([] { return false; }, milliseconds(300));
  }
  EXPECT_GE(last, 12u);
  EXPECT_EQ(w.cc().open_paths(), std::vector<PathId>{0});
  EXPECT_TRUE(w.cc().is_established());
  EXPECT_TRUE(w.sc().is_established());
}

// A round that cannot open a single probe path fails as a whole with FailedToEstablishPaths and the
// reason of the path; once the reason is gone the same round succeeds. Local candidates beyond the
// limit are refused with TooManyAddresses.
TEST(QuicNatTraversal, RoundErrorsReachTheCaller) {
  {
    SCOPED_TRACE("every path id in use");
    ConnectionConfig two = nat_config();
    two.max_concurrent_paths = 2;  // path 0 and one more
    NatWorld w(true, two);
    ASSERT_TRUE(w.connect());
    exchange_candidates(w);
    // The one further path goes to an address nothing answers from.
    auto busy = w.cc().open_path(NetworkPath{peer_of(w.observer), std::nullopt}, PathStatus::Backup, w.now);
    ASSERT_TRUE(busy);
    auto r = w.cc().initiate_nat_traversal(w.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NatTraversalError::FailedToEstablishPaths);
    ASSERT_TRUE(r.error().path_error);
    EXPECT_EQ(*r.error().path_error, OpenPathError::PathIdLimitReached);
    EXPECT_TRUE(is_retryable(*r.error().path_error));
    // It fails its validation and is discarded; retrying every 100 ms as callers do, a round then
    // opens the direct path.
    std::optional<PathId> direct;
    bool busy_gone = false;
    std::optional<std::vector<PeerAddress>> probed;
    Instant next_try = w.now;
    ASSERT_TRUE(w.run_until([&] {
      while (auto e = w.cc().poll_path_event()) {
        if (e->kind == PathEvent::Kind::Discarded && e->path == *busy) busy_gone = true;
        if (e->kind == PathEvent::Kind::Established && e->path != 0) direct = e->path;
      }
      if (!probed && w.now >= next_try) {
        next_try = w.now + milliseconds(100);
        auto again = w.cc().initiate_nat_traversal(w.now);
        if (again) {
          EXPECT_TRUE(busy_gone) << "a round succeeded while every path id was in use";
          probed = *again;
        } else {
          EXPECT_EQ(again.error().kind, NatTraversalError::FailedToEstablishPaths);
        }
      }
      return direct.has_value();
    }, seconds(30)));
    EXPECT_EQ(*probed, std::vector<PeerAddress>{peer_of(w.server_candidate)});
    EXPECT_GT(*direct, *busy);
    EXPECT_EQ(w.cc().path(*direct)->network().remote, peer_of(w.server_candidate));
  }
  {
    SCOPED_TRACE("the only remote candidate is unusable");
    NatWorld w(true);
    ASSERT_TRUE(w.connect());
    ASSERT_TRUE(w.cc().add_local_candidate(peer_of(w.client_candidate)));
    ASSERT_TRUE(w.sc().add_local_candidate(v4(100, 0, 0, 2, 0)));  // port 0
    ASSERT_TRUE(w.run_until([&] { return !w.cc().remote_candidates().value().empty(); }));
    auto r = w.cc().initiate_nat_traversal(w.now);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NatTraversalError::FailedToEstablishPaths);
    EXPECT_EQ(r.error().path_error, OpenPathError::InvalidRemote);
    EXPECT_EQ(w.cc().open_paths(), std::vector<PathId>{0});
  }
  {
    SCOPED_TRACE("more local candidates than the limit");
    NatWorld w(true);
    ASSERT_TRUE(w.connect());
    for (std::uint16_t i = 0; i < 32; ++i) ASSERT_TRUE(w.cc().add_local_candidate(v4(100, 0, 0, 1, 1000 + i))) << i;
    auto over = w.cc().add_local_candidate(v4(100, 0, 0, 1, 2000));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, NatTraversalError::TooManyAddresses);
    EXPECT_EQ(w.cc().local_candidates().value().size(), 32u);
    EXPECT_TRUE(w.cc().add_local_candidate(v4(100, 0, 0, 1, 1000)));  // advertised already: no change
    ASSERT_TRUE(w.cc().remove_local_candidate(v4(100, 0, 0, 1, 1000)));
    EXPECT_TRUE(w.cc().add_local_candidate(v4(100, 0, 0, 1, 2000)));
    // The peer hears of all of them.
    ASSERT_TRUE(w.run_until([&] { return w.sc().remote_candidates().value().size() == 32; }));
    const auto at_server = w.sc().remote_candidates().value();
    EXPECT_EQ(std::count(at_server.begin(), at_server.end(), v4(100, 0, 0, 1, 1000)), 0);
    EXPECT_EQ(std::count(at_server.begin(), at_server.end(), v4(100, 0, 0, 1, 2000)), 1);
  }
}

// The connection ends while a round's probe is still on its way: the probe path never comes up, and
// every NAT-traversal call says ConnectionClosed from then on.
TEST(QuicNatTraversal, ConnectionClosingDuringARoundEndsIt) {
  struct Case {
    const char* name;
    bool client_closes;
  };
  for (const Case& c : {Case{"the server closes", false}, Case{"the client closes", true}}) {
    SCOPED_TRACE(c.name);
    NatWorld w(true);
    LinkConditions slow;
    slow.delay = milliseconds(400);  // the probes take longer than the close over the relay
    w.net.set_default(slow);
    ASSERT_TRUE(w.connect());
    exchange_candidates(w);
    ASSERT_TRUE(w.cc().initiate_nat_traversal(w.now));
    ASSERT_EQ(w.cc().open_paths().size(), 2u);  // path 0 and the probe path, validating
    if (c.client_closes) w.cc().close(0, "going", w.now);
    else w.sc().close(0, "going", w.now);
    ASSERT_TRUE(w.run_until([&] { return w.cc().state() != ConnectionState::Established; }, seconds(5)));
    // Long enough for the probes to arrive, short of the connection's drain.
    const Instant until = w.now + milliseconds(100);
    w.run_until([&] { return w.client.connection(w.client_handle) == nullptr || w.now >= until; }, seconds(1));
    if (Connection* cc = w.client.connection(w.client_handle)) {
      while (auto e = cc->poll_path_event()) EXPECT_NE(e->kind, PathEvent::Kind::Established) << e->path;
      EXPECT_EQ(cc->initiate_nat_traversal(w.now).error().kind, NatTraversalError::ConnectionClosed);
      EXPECT_EQ(cc->remote_candidates().error().kind, NatTraversalError::ConnectionClosed);
      EXPECT_EQ(cc->local_candidates().error().kind, NatTraversalError::ConnectionClosed);
      EXPECT_EQ(cc->add_local_candidate(peer_of(w.client_candidate)).error().kind, NatTraversalError::ConnectionClosed);
      EXPECT_EQ(cc->remove_local_candidate(peer_of(w.client_candidate)).error().kind,
                NatTraversalError::ConnectionClosed);
    } else {
      ADD_FAILURE() << "the client's connection went before it could be asked";
    }
    // Both ends finish closing; the server's punch, if it came, opened nothing.
    ASSERT_TRUE(w.run_until([&] {
      return w.client.connection(w.client_handle) == nullptr && w.server.connection(w.server_handle) == nullptr;
    }, seconds(30)));
  }
}

// Once the direct path is preferred and given its own idle timeout, steady request/response traffic
// keeps it alive: what the server sends on it reaches the client and is counted there.
TEST(QuicNatTraversal, PreferredDirectPathWithItsOwnIdleTimeoutStaysAliveUnderSteadyTraffic) {
  ConnectionConfig cfg = nat_config();
  cfg.address_discovery = AddressDiscoveryRole::ReceiveOnly;
  cfg.initial_rtt = milliseconds(100);
  NatWorld w(true, cfg, cfg);
  LinkConditions fast;
  fast.delay = milliseconds(1);
  w.net.set_default(fast);
  ASSERT_TRUE(w.connect());
  ASSERT_TRUE(w.cc().add_local_candidate(peer_of(w.client_candidate)));
  ASSERT_TRUE(w.sc().add_local_candidate(peer_of(w.server_candidate)));
  ASSERT_TRUE(w.run_until([&] { return !w.cc().remote_candidates().value().empty(); }));
  ASSERT_TRUE(w.cc().initiate_nat_traversal(w.now));
  std::optional<PathId> direct;
  ASSERT_TRUE(w.run_until([&] {
    while (auto e = w.cc().poll_path_event())
      if (e->kind == PathEvent::Kind::Established && e->path != 0) direct = e->path;
    return direct.has_value();
  }, seconds(10)));
  ASSERT_TRUE(w.cc().set_path_status(0, PathStatus::Backup));
  ASSERT_TRUE(w.cc().set_path_status(*direct, PathStatus::Available));
  ASSERT_TRUE(w.cc().set_path_max_idle_timeout(*direct, milliseconds(1500)));
  const std::uint64_t received_before = w.cc().path_stats(*direct)->received_bytes;

  // A request every 100 ms for four idle timeouts; the server echoes each one.
  const Bytes request = pattern(64);
  std::map<std::uint64_t, Bytes> echoes;
  std::size_t answered = 0;
  for (int i = 0; i < 60; ++i) {
    auto sid = w.cc().open_stream(true);
    ASSERT_TRUE(sid);
    w.cc().write(*sid, request);
    w.cc().finish(*sid);
    const Instant next = w.now + milliseconds(100);
    w.run_until([&] {
      while (auto s = w.sc().accept_stream(true)) echoes[*s];
      for (auto& [s, got] : echoes) {
        if (got.size() == request.size() + 1) continue;
        w.sc().read(s, got, 1 << 16);
        if (w.sc().read_finished(s)) {
          w.sc().write(s, got);
          w.sc().finish(s);
          got.push_back(0);  // marks the stream answered
          ++answered;
        }
      }
      return w.now >= next;
    }, milliseconds(200));
  }
  EXPECT_GT(answered, 50u);
  const Path* p = w.cc().path(*direct);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->abandoned());
  EXPECT_GT(p->stats().received_bytes, received_before + 60 * request.size());
}

}  // namespace
}  // namespace platform::quic

#include "platform/quic/endpoint.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/quic/crypto/raw_public_key.h"
#include "support/quic/client_initial.h"
#include "support/quic/connection_test_access.h"
#include "support/quic/endpoint_pair.h"
#include "support/quic/sim_network.h"

namespace platform::quic {
namespace {

using testing::SimAddress;
using testing::SimNetwork;

PeerAddress peer(SimAddress a) { return testing::peer_of(a); }
SimAddress sim(const PeerAddress& p) { return testing::sim_of(p); }
Endpoint::RandomSource seeded(std::uint64_t seed) { return testing::seeded_random(seed); }
std::shared_ptr<const crypto::TlsContext> endpoint_context(std::uint8_t fill) { return testing::test_tls_context(fill); }

// A client endpoint at C dials the mapped address M; whatever is sent to M reaches the server
// endpoint at S, which answers from S. The client must match the replies by connection id.
struct MappedWorld {
  const SimAddress client_addr{0x0a000001, 5000}, mapped{0x0a0000fe, 1}, server_addr{0x0a000002, 443};
  SimNetwork net{11};
  Instant now{};
  std::shared_ptr<const crypto::ResetKey> server_key = crypto::ResetKey::generate();
  ConnectionConfig client_config, server_config;
  Endpoint client{client_config, seeded(1)};
  std::unique_ptr<Endpoint> server_owner = std::make_unique<Endpoint>(server_config, seeded(2), server_key);
  Endpoint& server = *server_owner;
  crypto::TlsClientConfig client_tls;
  crypto::TlsServerConfig server_tls;
  std::string server_name;
  std::size_t retries = 0;  // Retry packets the server sent
  // What reaches an endpoint in one step goes to it as one batch (as the segments of a coalesced
  // receive do), ending with a stranger's datagram that routes nowhere and gets no answer.
  bool batched = false;

  explicit MappedWorld(ConnectionConfig client_side = {}, ConnectionConfig server_side = {})
      : client_config(client_side), server_config(server_side) {
    auto server_ctx = endpoint_context(9);
    auto sc = crypto::make_server_tls_config(server_ctx, false);
    auto cc = crypto::make_client_tls_config(endpoint_context(8), false);
    sc->alpn_protocols = cc->alpn_protocols = {"test/1"};
    server.set_server_config(*sc);
    server_tls = *sc;
    client_tls = *cc;
    server_name = crypto::endpoint_server_name(server_ctx->public_key());
  }

  // Advances to the next event, but not beyond `limit`.
  bool step(std::optional<Instant> limit = std::nullopt) {
    while (auto t = client.poll_transmit(now)) net.send(client_addr, sim(t->destination), t->contents, now, t->ecn);
    while (auto t = server_owner->poll_transmit(now)) {
      if (auto h = parse_packet_header(t->contents, 8); h && h->type == PacketType::Retry) ++retries;
      net.send(server_addr, sim(t->destination), t->contents, now, t->ecn);
    }
    std::optional<Instant> next = net.next_delivery();
    for (auto t : {client.next_deadline(), server_owner->next_deadline()})
      if (t && (!next || *t < *next)) next = t;
    if (!next) return false;
    if (limit) next = std::min(*next, *limit);
    now = std::max(now, *next);
    auto delivered = net.deliver_until(now);
    if (!batched) {
      for (auto& d : delivered) {
        if (d.to == mapped || d.to == server_addr) server_owner->receive(peer(d.from), d.bytes, now, d.ecn);
        else if (d.to == client_addr) client.receive(peer(d.from), d.bytes, now, d.ecn);
      }
    } else {
      for (Endpoint* to : {server_owner.get(), &client}) {
        for (auto& d : delivered) {
          const bool ours = to == &client ? d.to == client_addr : (d.to == mapped || d.to == server_addr);
          if (ours) to->receive(peer(d.from), d.bytes, now, d.ecn, std::nullopt, true);
        }
        Bytes stranger(21, 0x33);
        stranger[0] = 0x40;
        to->receive(peer(SimAddress{0x0a0000ee, 9}), stranger, now);
      }
    }
    client.on_timeout(now);
    server_owner->on_timeout(now);
    return true;
  }
  void run_for(Duration d);
};

void MappedWorld::run_for(Duration d) {
  const Instant until = now + d;
  while (now < until) {
    if (!step(until)) now = until;  // nothing left to happen before then
  }
}

TEST(QuicEndpoint, RepliesFromAnotherAddressReachTheClientByConnectionId) {
  MappedWorld w;
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  std::optional<ConnectionHandle> accepted;
  auto both = [&] {
    return w.client.connection(h)->is_established() && accepted && w.server.connection(*accepted)->is_established();
  };
  for (int i = 0; i < 1000 && !both(); ++i) {
    w.step();
    if (!accepted) accepted = w.server.accept();
  }
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(w.client.connection(h)->is_established());
  Connection* sc = w.server.connection(*accepted);
  ASSERT_TRUE(sc && sc->is_established());

  Connection* cc = w.client.connection(h);
  auto id = cc->open_stream(false);
  ASSERT_TRUE(id);
  const Bytes msg = {'h', 'e', 'l', 'l', 'o'};
  cc->write(*id, msg);
  cc->finish(*id);
  Bytes got;
  std::optional<std::uint64_t> sid;
  for (int i = 0; i < 1000 && !(sid && sc->read_finished(*sid)); ++i) {
    w.step();
    if (!sid) sid = sc->accept_stream(false);
    if (sid) sc->read(*sid, got, 100);
  }
  EXPECT_EQ(got, msg);
  // The client kept sending to the mapped address it dialled: the server saw nothing else.
  EXPECT_EQ(w.server.connection_count(), 1u);
  // The endpoints carried the ECN codepoints both ways, so both found the path ECN-capable.
  EXPECT_EQ(cc->path(0)->ecn.state(), EcnValidator::State::Capable);
  EXPECT_EQ(sc->path(0)->ecn.state(), EcnValidator::State::Capable);
}

TEST(QuicEndpoint, UnknownVersionsGetVersionNegotiationAndStrangersAreDropped) {
  MappedWorld w;
  Bytes probe = {0xc0, 0x1a, 0x1a, 0x1a, 0x1a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 2, 9, 9};
  probe.resize(1200, 0);
  w.server.receive(peer(w.client_addr), probe, w.now);
  auto vn = w.server.poll_transmit(w.now);
  ASSERT_TRUE(vn);
  EXPECT_EQ(vn->destination, peer(w.client_addr));
  auto h = parse_packet_header(vn->contents, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::VersionNegotiation);
  EXPECT_EQ(h->supported_versions, std::vector<std::uint32_t>{kVersion1});
  EXPECT_EQ(h->dcid.size(), 2u);  // the client's source id comes back as destination

  Bytes small(probe.begin(), probe.begin() + 100);
  w.server.receive(peer(w.client_addr), small, w.now);
  EXPECT_FALSE(w.server.poll_transmit(w.now));  // no answer that amplifies a small datagram

  // A short header for an unknown id earns a stateless reset smaller than itself (no reset loops);
  // the smallest possible reset earns nothing.
  Bytes stranger = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  w.server.receive(peer(w.client_addr), stranger, w.now);
  auto reset = w.server.poll_transmit(w.now);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->contents.size(), stranger.size() - 1);
  EXPECT_EQ(reset->contents[0] & 0xc0, 0x40);
  Bytes tiny(21, 0x40);
  w.server.receive(peer(w.client_addr), tiny, w.now);
  Bytes empty;
  w.server.receive(peer(w.client_addr), empty, w.now);
  EXPECT_EQ(w.server.connection_count(), 0u);
  EXPECT_FALSE(w.server.poll_transmit(w.now));
}

TEST(QuicEndpoint, ClientAbandonsOnlyOnAVersionNegotiationThatAnswersItsFirstInitial) {
  // A valid Version Negotiation echoes the client's ids, lacks version 1 and comes first.
  struct Case {
    const char* why;
    std::vector<std::uint32_t> versions;
    bool echo_ids;
    bool after_server_initial;
    bool abandons;
  };
  const Case cases[] = {
      {"only other versions", {0xff00001d, 0x6b3343cf}, true, false, true},
      {"lists our version", {0xff00001d, kVersion1}, true, false, false},
      {"ids not echoed", {0xff00001d}, false, false, false},
      {"after a processed packet", {0xff00001d}, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    MappedWorld w;
    const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.server_addr), w.now);
    auto initial = w.client.poll_transmit(w.now);
    ASSERT_TRUE(initial);
    auto ih = parse_packet_header(initial->contents, 8);
    ASSERT_TRUE(ih);
    if (c.after_server_initial) {
      // Only the server's Initial packet: the client processed it and is still shaking hands.
      w.server.receive(peer(w.client_addr), initial->contents, w.now);
      auto reply = w.server.poll_transmit(w.now);
      ASSERT_TRUE(reply);
      auto rh = parse_packet_header(reply->contents, 8);
      ASSERT_TRUE(rh && rh->type == PacketType::Initial);
      Bytes first(reply->contents.begin(), reply->contents.begin() + static_cast<std::ptrdiff_t>(rh->packet_size));
      w.client.receive(peer(w.server_addr), first, w.now);
      ASSERT_EQ(w.client.connection(h)->state(), ConnectionState::Handshaking);
    }
    const Bytes other = {9, 9, 9, 9, 9, 9, 9, 9};
    // Routed by the client's own id either way; "not echoed" names another destination id than ours.
    Bytes vn = build_version_negotiation(c.echo_ids ? ih->dcid.bytes() : ByteSpan(other), ih->scid.bytes(),
                                         c.versions, 0x2a);
    w.client.receive(peer(w.server_addr), vn, w.now);
    w.client.on_timeout(w.now);
    if (c.abandons) {
      EXPECT_EQ(w.client.connection(h), nullptr);
      auto reaped = w.client.take_reaped();
      ASSERT_EQ(reaped.size(), 1u);
      EXPECT_EQ(reaped[0].second.kind, CloseReason::Kind::VersionMismatch);
    } else {
      ASSERT_NE(w.client.connection(h), nullptr);
      EXPECT_FALSE(w.client.connection(h)->close_reason());
    }
  }
}

TEST(QuicEndpoint, InitialsThatNoClientMadeLeaveNoStateAndGetNoReply) {
  MappedWorld w;
  const ConnectionId dcid = *ConnectionId::from(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
  const ConnectionId scid = *ConnectionId::from(Bytes{9, 9, 9, 9});
  const Bytes hello = {0x01, 0x00, 0x00, 0x10, 0x03, 0x03};  // the start of a ClientHello
  const Bytes ping = {0x01};
  auto sealed = [&](ByteSpan frames) { return testing::client_initial(dcid, scid, frames); };
  Bytes garbled = sealed(testing::crypto_frame(0, hello));
  garbled[garbled.size() / 2] ^= 0x40;
  Bytes random = sealed(ping);
  testing::seeded_random(7)(std::span<std::uint8_t>(random).subspan(30));  // the ids stay, the rest is noise
  Bytes server_hello = hello;
  server_hello[0] = 0x02;
  const struct {
    const char* why;
    Bytes datagram;
  } cases[] = {
      {"random bytes behind a valid header", random},
      {"a client's Initial garbled on the way", garbled},
      {"no CRYPTO frame", sealed(ping)},
      {"CRYPTO that does not start the stream", sealed(testing::crypto_frame(100, hello))},
      {"CRYPTO that starts another message", sealed(testing::crypto_frame(0, server_hello))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes d = c.datagram;
    ASSERT_GE(d.size(), 1200u);
    w.server.receive(peer(w.client_addr), d, w.now);
    EXPECT_EQ(w.server.connection_count(), 0u);
    EXPECT_FALSE(w.server.accept());
    EXPECT_FALSE(w.server.poll_transmit(w.now));
  }
  // The same shape with a real ClientHello start is taken.
  Bytes real = sealed(testing::crypto_frame(0, hello));
  w.server.receive(peer(w.client_addr), real, w.now);
  EXPECT_EQ(w.server.connection_count(), 1u);
}

TEST(QuicEndpoint, HandshakeThatNeverCompletesIsDroppedAfterTheHandshakeTimeout) {
  MappedWorld w;
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.server_addr), w.now);
  (void)h;
  auto initial = w.client.poll_transmit(w.now);
  ASSERT_TRUE(initial);
  w.server.receive(peer(w.client_addr), initial->contents, w.now);
  ASSERT_EQ(w.server.connection_count(), 1u);
  // The client never answers: the server's probes go nowhere until the handshake timeout.
  const Instant start = w.now;
  while (w.server.connection_count() > 0) {
    while (w.server.poll_transmit(w.now)) {
    }
    auto t = w.server.next_deadline();
    ASSERT_TRUE(t);
    w.now = *t;
    w.server.on_timeout(w.now);
  }
  EXPECT_EQ(w.now - start, ConnectionConfig{}.handshake_timeout);
  auto reaped = w.server.take_reaped();
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(reaped[0].second.kind, CloseReason::Kind::TimedOut);
}

// Client attempts from chosen addresses, each with its own endpoint, whose datagrams the test
// carries by hand: an attempt only goes on when `run` is asked to carry its traffic.
struct Attempts {
  MappedWorld w;
  std::vector<std::unique_ptr<Endpoint>> clients;
  std::vector<PeerAddress> from;
  std::vector<ConnectionHandle> handles;
  std::vector<PacketType> last_reply;  // of the latest server datagram carried to each attempt

  explicit Attempts(AddressValidationConfig v = {}, IncomingLimits limits = {}) {
    w.server.set_address_validation(v);
    w.server.set_incoming_limits(limits);
  }
  // Starts an attempt from `ip`.`port` and carries its first flight to the server.
  std::size_t start(std::uint8_t ip, std::uint16_t port) {
    clients.push_back(std::make_unique<Endpoint>(ConnectionConfig{}, seeded(100 + clients.size())));
    from.push_back(peer(SimAddress{0x0a000100u + ip, port}));
    handles.push_back(clients.back()->connect(w.client_tls, w.server_name, peer(w.server_addr), w.now));
    last_reply.push_back(PacketType::OneRtt);
    const std::size_t i = clients.size() - 1;
    run(i, 1);
    return i;
  }
  // `rounds` exchanges between attempt `i` and the server; what the server sends to other
  // attempts is lost.
  void run(std::size_t i, int rounds) {
    for (int r = 0; r < rounds; ++r) {
      while (auto t = clients[i]->poll_transmit(w.now)) w.server.receive(from[i], t->contents, w.now);
      while (auto t = w.server.poll_transmit(w.now)) {
        for (std::size_t j = 0; j < clients.size(); ++j) {
          if (!(t->destination == from[j])) continue;
          if (auto h = parse_packet_header(t->contents, 8)) last_reply[j] = h->type;
          if (j == i) clients[j]->receive(peer(w.server_addr), t->contents, w.now);
        }
      }
      w.now += std::chrono::milliseconds(1);
    }
  }
  Connection* client(std::size_t i) { return clients[i]->connection(handles[i]); }
  std::size_t accepted() {
    std::size_t n = 0;
    while (w.server.accept()) ++n;
    return n;
  }
};

TEST(QuicEndpoint, IncomingAttemptsBeyondTheBoundsAreRefusedWithoutState) {
  // Four handshakes from one IP address are in progress: a fifth from it is refused, one from
  // another address is not; once one of the four completes, the next from that address is taken.
  {
    Attempts a;
    for (std::uint16_t port = 1; port <= 4; ++port) a.start(1, port);
    EXPECT_EQ(a.w.server.handshakes_in_progress(), 4u);
    EXPECT_EQ(a.accepted(), 4u);
    const std::size_t fifth = a.start(1, 5);
    EXPECT_EQ(a.w.server.connection_count(), 4u);
    EXPECT_EQ(a.accepted(), 0u);
    a.run(fifth, 1);
    ASSERT_TRUE(a.client(fifth) && a.client(fifth)->close_reason());
    EXPECT_EQ(a.client(fifth)->close_reason()->kind, CloseReason::Kind::TransportClosed);
    EXPECT_EQ(a.client(fifth)->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::ConnectionRefused));
    a.start(2, 1);
    EXPECT_EQ(a.accepted(), 1u);
    a.run(0, 4);
    ASSERT_TRUE(a.client(0)->is_established());
    EXPECT_EQ(a.w.server.handshakes_in_progress(), 4u);  // three from the first address, one from the second
    a.start(1, 6);
    EXPECT_EQ(a.accepted(), 1u);
    EXPECT_EQ(a.w.server.connection_count(), 6u);
  }
  // The bounds on all handshakes and all connections, made small.
  {
    AddressValidationConfig never;
    never.retry = AddressValidationConfig::Retry::Never;
    IncomingLimits small;
    small.max_connections = 3;
    small.max_handshakes = 2;
    Attempts a(never, small);
    const std::size_t first = a.start(1, 1), second = a.start(2, 1);
    a.start(3, 1);  // a third handshake
    EXPECT_EQ(a.w.server.connection_count(), 2u);
    a.run(first, 4);
    const std::size_t fourth = a.start(3, 2);  // one handshake fewer: taken
    EXPECT_EQ(a.w.server.connection_count(), 3u);
    a.run(second, 4);
    a.run(fourth, 4);
    EXPECT_EQ(a.w.server.handshakes_in_progress(), 0u);
    const std::size_t fifth = a.start(4, 1);  // three connections: refused however few handshakes
    EXPECT_EQ(a.w.server.connection_count(), 3u);
    EXPECT_EQ(a.last_reply[fifth], PacketType::Initial);
    EXPECT_EQ(a.accepted(), 3u);
  }
}

// Holders that complete their handshake and then do nothing fill the connection bound: once they
// idled for the eviction delay, the one idle longest gives its slot to a new attempt. A holder with a
// stream never does, nor one idle for less, and no source but a pooled one holds more than its share.
TEST(QuicEndpoint, IdleHoldersGiveTheirSlotsToNewAttemptsAndNoSourceHoldsMoreThanItsShare) {
  struct Case {
    const char* name;
    std::size_t holders;
    bool one_source;  // all from one address (else one address each)
    bool pooled;      // that address stands for many peers
    bool with_stream;
    Duration idle;
    std::size_t held;  // server connections once the holders are in
    bool newcomer_taken;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {"many sources", 64, false, false, false, seconds(6), 64, true},
      {"one source", 100, true, false, false, seconds(6), 16, true},
      {"one pooled source", 64, true, true, false, seconds(6), 64, true},
      {"holders with a stream", 64, false, false, true, seconds(6), 64, false},
      {"holders idle too briefly", 64, false, false, false, seconds(4), 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IncomingLimits limits;
    const IpAddress pooled_ip = peer(SimAddress{0x0a000101, 0}).ip;
    if (c.pooled) limits.pooled_source = [pooled_ip](const IpAddress& ip) { return ip == pooled_ip; };
    Attempts a({}, limits);
    for (std::size_t i = 0; i < c.holders; ++i) {
      const std::size_t at = c.one_source ? a.start(1, static_cast<std::uint16_t>(i + 1))
                                          : a.start(static_cast<std::uint8_t>(i + 1), 1);
      a.run(at, 4);
      if (c.with_stream && a.client(at) && a.client(at)->is_established()) {
        auto id = a.client(at)->open_stream(true);
        ASSERT_TRUE(id);
        a.client(at)->write(*id, Bytes(1, 1));
        a.run(at, 2);
      }
    }
    EXPECT_EQ(a.w.server.server_connection_count(), c.held);
    (void)a.accepted();
    a.w.now += c.idle;
    const std::size_t newcomer = a.start(c.pooled ? 1 : 200, 9);
    EXPECT_EQ(a.accepted(), c.newcomer_taken ? 1u : 0u);
    a.run(newcomer, 4);
    EXPECT_EQ(a.client(newcomer)->is_established(), c.newcomer_taken);
    EXPECT_EQ(a.w.server.server_connection_count(), std::min<std::size_t>(c.held + c.newcomer_taken, 64));
    // The slot given up was the first holder's, idle longest; the others keep theirs. (The server's
    // close went out while the newcomer's traffic was carried: a PING fetches it again.)
    for (std::size_t i : {0u, 1u}) {
      ASSERT_TRUE(a.client(i)->ping_path(0));
      a.run(i, 2);
    }
    const bool evicted = c.newcomer_taken && c.held == 64;
    ASSERT_EQ(a.client(0)->close_reason().has_value(), evicted);
    if (evicted) {
      EXPECT_EQ(a.client(0)->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::NoError));
      EXPECT_EQ(a.client(0)->close_reason()->reason, "idle at the connection limit");
    }
    EXPECT_FALSE(a.client(1)->close_reason());
  }
}

TEST(QuicEndpoint, FromEightHandshakesInProgressAnUnprovenClientIsRetriedFirst) {
  Attempts a;
  for (std::uint8_t ip = 1; ip <= 2; ++ip)
    for (std::uint16_t port = 1; port <= 4; ++port) a.start(ip, port);
  EXPECT_EQ(a.w.server.handshakes_in_progress(), 8u);
  const std::size_t ninth = a.start(3, 1);
  EXPECT_EQ(a.last_reply[ninth], PacketType::Retry);
  EXPECT_EQ(a.w.server.connection_count(), 8u);  // the Retry kept nothing
  a.run(ninth, 1);  // the Retry reaches the client, which comes back with its token
  EXPECT_TRUE(a.client(ninth)->retried());
  EXPECT_EQ(a.w.server.connection_count(), 9u);
  a.run(ninth, 4);
  EXPECT_TRUE(a.client(ninth)->is_established());
  EXPECT_EQ(a.accepted(), 9u);
}

// One server endpoint and several client endpoints (each with one connection), every datagram
// delivered at once; time moves 1 ms per round.
struct Star {
  MappedWorld w;
  std::vector<std::unique_ptr<Endpoint>> clients;
  std::vector<ConnectionHandle> handles;
  std::vector<std::optional<ConnectionHandle>> accepted;

  Star(std::size_t n, ConnectionConfig server_side) : w({}, server_side) {
    for (std::size_t i = 0; i < n; ++i) {
      clients.push_back(std::make_unique<Endpoint>(ConnectionConfig{}, seeded(50 + i)));
      handles.push_back(clients.back()->connect(w.client_tls, w.server_name, peer(w.server_addr), w.now));
      accepted.emplace_back();
    }
  }
  PeerAddress from(std::size_t i) const { return peer(SimAddress{0x0a000200u + static_cast<std::uint32_t>(i), 7000}); }
  void run(int rounds, const std::function<void()>& after_round = {}) {
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        while (auto t = clients[i]->poll_transmit(w.now)) w.server.receive(from(i), t->contents, w.now);
        // Server connections are matched to clients by the order they were accepted in.
      }
      while (auto h = w.server.accept())
        for (auto& a : accepted)
          if (!a) {
            a = *h;
            break;
          }
      while (auto t = w.server.poll_transmit(w.now))
        for (std::size_t i = 0; i < clients.size(); ++i)
          if (t->destination == from(i)) clients[i]->receive(peer(w.server_addr), t->contents, w.now);
      w.now += std::chrono::milliseconds(1);
      for (auto& c : clients) c->on_timeout(w.now);
      w.server.on_timeout(w.now);
      if (after_round) after_round();
    }
  }
  Connection* client(std::size_t i) { return clients[i]->connection(handles[i]); }
  Connection* server_side(std::size_t i) { return accepted[i] ? w.server.connection(*accepted[i]) : nullptr; }
};

TEST(QuicEndpoint, ReceiveBudgetClosesTheConnectionHoldingTheMost) {
  ConnectionConfig server_side;
  server_side.stream_receive_window = 64000;
  const std::uint64_t budget = 120000;
  Star star(3, server_side);
  std::vector<std::optional<Endpoint::ReceiveBudgetBreach>> breaches;
  std::uint64_t drained = 0;
  std::optional<CloseReason> first_closed;  // as the first client saw it
  auto after = [&] {
    if (auto b = star.w.server.enforce_receive_budget(budget, star.w.now)) breaches.push_back(b);
    if (Connection* c = star.client(0); c && c->close_reason() && !first_closed) first_closed = c->close_reason();
    // The third connection's reader keeps up.
    if (Connection* c = star.server_side(2)) {
      while (auto id = c->accept_stream(false)) (void)id;
      for (std::uint64_t id = 2; id < 20; id += 4) {
        Bytes out;
        drained += c->read(id, out, 1 << 20);
      }
    }
  };
  star.run(20, after);
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(star.client(i) && star.client(i)->is_established());
  // Nobody reads the first two: the first sends 3 x 40,000, the second 30,000; the third 100,000.
  const std::vector<std::pair<std::size_t, std::vector<std::size_t>>> writes = {
      {0, {40000, 40000, 40000}}, {1, {30000}}, {2, {50000, 50000}}};
  for (const auto& [i, sizes] : writes) {
    for (std::size_t n : sizes) {
      auto id = star.client(i)->open_stream(false);
      ASSERT_TRUE(id);
      star.client(i)->write(*id, Bytes(n, 7));
      star.client(i)->finish(*id);
    }
  }
  star.run(200, after);
  ASSERT_EQ(breaches.size(), 1u);
  EXPECT_EQ(breaches[0]->handle, *star.accepted[0]);
  EXPECT_GT(breaches[0]->total, budget);
  ASSERT_TRUE(first_closed);
  EXPECT_EQ(first_closed->kind, CloseReason::Kind::TransportClosed);
  EXPECT_EQ(first_closed->code, static_cast<std::uint64_t>(TransportErrorCode::InternalError));
  EXPECT_EQ(first_closed->reason, "receive budget exceeded");
  for (std::size_t i : {1u, 2u}) {
    ASSERT_TRUE(star.client(i));
    EXPECT_FALSE(star.client(i)->close_reason()) << i;
  }
  EXPECT_EQ(drained, 100000u);
  EXPECT_EQ(star.w.server.received_unread(), 30000u);
}

TEST(QuicEndpoint, ReleasedReceiveHalfHoldsNothingAndItsSlotComesBackOnceFinished) {
  ConnectionConfig server_side;
  server_side.max_concurrent_uni_streams = 1;
  Star star(1, server_side);
  star.run(20);
  Connection* c = star.client(0);
  ASSERT_TRUE(c && c->is_established());
  auto id = c->open_stream(false);
  ASSERT_TRUE(id);
  EXPECT_FALSE(c->open_stream(false));  // the peer allows one at a time
  c->write(*id, Bytes(1000, 1));
  star.run(5);
  Connection* s = star.server_side(0);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->accept_stream(false), id);
  EXPECT_EQ(star.w.server.received_unread(), 1000u);
  star.server_side(0)->release_recv(*id);  // nobody will read it (asked anew: the endpoint looks again)
  EXPECT_EQ(star.w.server.received_unread(), 0u);
  // The peer goes on (within the stream's window) and finishes; nothing of it is held.
  star.client(0)->write(*id, Bytes(40000, 2));
  star.client(0)->finish(*id);
  std::uint64_t most = 0;
  star.run(50, [&] { most = std::max(most, star.w.server.received_unread()); });
  EXPECT_EQ(most, 0u);
  // The stream is done with: the peer may open another.
  EXPECT_TRUE(star.client(0)->open_stream(false));
}

TEST(QuicEndpoint, ClosedConnectionsAreReaped) {
  MappedWorld w;
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  for (int i = 0; i < 1000 && !w.client.connection(h)->is_established(); ++i) w.step();
  ASSERT_TRUE(w.client.connection(h)->is_established());
  w.client.connection(h)->close(7, "done", w.now);
  for (int i = 0; i < 1000 && (w.client.connection_count() || w.server.connection_count()); ++i) w.step();
  EXPECT_EQ(w.client.connection(h), nullptr);
  EXPECT_EQ(w.server.connection_count(), 0u);
}

TEST(QuicEndpoint, ServerThatLostItsStateResetsTheClient) {
  MappedWorld w;
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  std::optional<ConnectionHandle> accepted;
  for (int i = 0; i < 1000 && !(accepted && w.server_owner->connection(*accepted)->is_established()); ++i) {
    w.step();
    if (!accepted) accepted = w.server_owner->accept();
  }
  ASSERT_TRUE(accepted);
  // The server restarts with the same reset key and no connections.
  w.server_owner = std::make_unique<Endpoint>(ConnectionConfig{}, seeded(3), w.server_key);
  w.server_owner->set_server_config(w.server_tls);
  Connection* cc = w.client.connection(h);
  auto id = cc->open_stream(true);
  ASSERT_TRUE(id);
  cc->write(*id, Bytes(100, 1));
  for (int i = 0; i < 1000 && w.client.connection(h) && w.client.connection(h)->state() != ConnectionState::Closed; ++i)
    w.step();
  // Reaped: the reset closed it long before any timeout could.
  EXPECT_EQ(w.client.connection(h), nullptr);
  EXPECT_LT(w.now, Instant{} + std::chrono::seconds(5));
}

// Established, and quiet long enough for the connection ids both sides issue to have arrived.
std::pair<ConnectionHandle, ConnectionHandle> establish(MappedWorld& w) {
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  std::optional<ConnectionHandle> accepted;
  for (int i = 0; i < 1000 && !(accepted && w.server.connection(*accepted)->is_established()); ++i) {
    w.step();
    if (!accepted) accepted = w.server.accept();
  }
  EXPECT_TRUE(accepted);
  w.run_for(std::chrono::seconds(1));
  return {h, accepted.value_or(0)};
}

// Also with datagrams handed over in batches: a connection settles its ids after its run, even when
// the batch's last datagram is not its own.
TEST(QuicEndpoint, RetiredConnectionIdsAreReplacedAndNoLongerRouted) {
  for (const bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "batched" : "one by one");
    MappedWorld w;
    w.batched = batched;
    auto [h, s] = establish(w);
    Connection* cc = w.client.connection(h);
    Connection* sc = w.server.connection(s);
    ASSERT_TRUE(cc && sc);
    // Both announced a limit of 4: each side now answers to 4 ids.
    EXPECT_EQ(cc->local_ids().size(), 4u);
    EXPECT_EQ(sc->local_ids().size(), 4u);
    const std::vector<ConnectionId> first_ids = sc->local_ids();

    // A short-header datagram to one of the server's ids is routed (and dropped as undecryptable);
    // once that id is retired, the endpoint answers it as a stranger's, with a stateless reset.
    auto probe = [&](const ConnectionId& id) {
      Bytes d = {0x40};
      d.insert(d.end(), id.bytes().begin(), id.bytes().end());
      d.resize(40, 0x55);
      w.server.receive(peer(w.client_addr), d, w.now);
      auto t = w.server.poll_transmit(w.now);
      return t && t->contents.size() == 39;  // a reset, not the connection's own traffic
    };
    for (const ConnectionId& id : first_ids) EXPECT_FALSE(probe(id));

    // The client moves on to a fresh id ten times, more than the server ever had at once; each time
    // the server learns of the retirement, stops routing the old id and issues another.
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(w.client.connection(h), cc);  // asked again: what it is told next goes out at the next poll
      ASSERT_TRUE(ConnectionTestAccess::rotate_remote_id(*cc));
      auto id = cc->open_stream(false);
      ASSERT_TRUE(id);
      cc->write(*id, Bytes(100, static_cast<std::uint8_t>(round)));
      cc->finish(*id);
      std::optional<std::uint64_t> sid;
      Bytes got;
      for (int i = 0; i < 1000 && !(sid && sc->read_finished(*sid)); ++i) {
        w.step();
        if (!sid) sid = sc->accept_stream(false);
        if (sid) sc->read(*sid, got, 1000);
      }
      EXPECT_EQ(got, Bytes(100, static_cast<std::uint8_t>(round)));
      w.run_for(std::chrono::milliseconds(200));
      EXPECT_EQ(sc->local_ids().size(), 4u);
    }
    ASSERT_TRUE(sc->is_established());
    // All of the first ids were retired by now.
    for (const ConnectionId& id : first_ids) EXPECT_TRUE(probe(id));
    EXPECT_TRUE(sc->is_established());
  }
}

TEST(QuicEndpoint, ConnectionIdsIssuedStayWithinThePeersLimit) {
  struct Case {
    std::uint64_t client_limit;
    std::uint64_t server_limit;
    std::size_t client_ids;  // min(server's limit, 8)
    std::size_t server_ids;  // min(client's limit, 8)
  };
  for (const Case& c : {Case{2, 2, 2, 2}, Case{2, 20, 8, 2}, Case{5, 3, 3, 5}}) {
    SCOPED_TRACE(c.client_limit * 100 + c.server_limit);
    ConnectionConfig client_config, server_config;
    client_config.active_connection_id_limit = c.client_limit;
    server_config.active_connection_id_limit = c.server_limit;
    MappedWorld w(client_config, server_config);
    auto [h, s] = establish(w);
    ASSERT_TRUE(w.client.connection(h) && w.server.connection(s));
    EXPECT_EQ(w.client.connection(h)->local_ids().size(), c.client_ids);
    EXPECT_EQ(w.server.connection(s)->local_ids().size(), c.server_ids);
  }
}

// Connects and runs until the server's connection is established; returns both handles.
std::pair<ConnectionHandle, ConnectionHandle> handshake(MappedWorld& w) {
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  std::optional<ConnectionHandle> accepted;
  for (int i = 0; i < 1000 && !(accepted && w.server.connection(*accepted)->is_established() &&
                                w.client.connection(h)->is_established());
       ++i) {
    w.step();
    if (!accepted) accepted = w.server.accept();
  }
  EXPECT_TRUE(accepted && w.client.connection(h) && w.client.connection(h)->is_established());
  return {h, accepted.value_or(0)};
}

TEST(QuicEndpoint, RetryByConfigurationOrLoadValidatesTheClientBeforeAnyState) {
  using Retry = AddressValidationConfig::Retry;
  struct Case {
    Retry retry;
    std::size_t busy;
    std::vector<bool> retried;  // for each of three connections in turn
  };
  // Handshakes run one after another here, so WhenBusy (counting handshakes in progress) never retries.
  for (const Case& c : {Case{Retry::Never, 0, {false, false, false}}, Case{Retry::Always, 0, {true, true, true}},
                        Case{Retry::WhenBusy, 1, {false, false, false}}}) {
    SCOPED_TRACE(static_cast<int>(c.retry));
    MappedWorld w;
    AddressValidationConfig v;
    v.retry = c.retry;
    v.busy_handshakes = c.busy;
    v.send_new_tokens = false;  // every connection arrives without a token
    w.server.set_address_validation(v);
    for (std::size_t i = 0; i < c.retried.size(); ++i) {
      SCOPED_TRACE(i);
      const std::size_t before = w.retries;
      auto [h, s] = handshake(w);
      Connection* cc = w.client.connection(h);
      Connection* sc = w.server.connection(s);
      ASSERT_TRUE(cc && sc);
      EXPECT_EQ(cc->retried(), c.retried[i]);
      EXPECT_EQ(w.retries - before, c.retried[i] ? 1u : 0u);
      // A Retry left no connection behind: only the one the token created exists.
      EXPECT_EQ(w.server.connection_count(), i + 1);
    }
  }
}

TEST(QuicEndpoint, RetryHandshakeSurvivesLossDuplicationAndReordering) {
  // Lost Retries are answered again (the client probes without a token), duplicated token-bearing
  // Initials reach the one connection they created, and nothing is left behind.
  for (std::uint64_t seed : {1, 2, 3, 4, 5}) {
    SCOPED_TRACE(seed);
    MappedWorld w;
    w.net = SimNetwork(seed);
    testing::LinkConditions bad;
    bad.loss = 0.3;
    bad.duplicate = 0.2;
    bad.jitter = std::chrono::milliseconds(15);
    w.net.set_default(bad);
    AddressValidationConfig v;
    v.retry = AddressValidationConfig::Retry::Always;
    w.server.set_address_validation(v);
    const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
    std::optional<ConnectionHandle> accepted;
    for (int i = 0; i < 20000 && !(accepted && w.server.connection(*accepted)->is_established() &&
                                   w.client.connection(h) && w.client.connection(h)->is_established());
         ++i) {
      w.step();
      if (!accepted) accepted = w.server.accept();
    }
    ASSERT_TRUE(accepted && w.client.connection(h));
    EXPECT_TRUE(w.client.connection(h)->is_established());
    EXPECT_TRUE(w.client.connection(h)->retried());
    EXPECT_GE(w.retries, 1u);
    EXPECT_EQ(w.server.connection_count(), 1u);
    EXPECT_FALSE(w.server.accept());
  }
}

TEST(QuicEndpoint, NewTokenLetsTheNextConnectionSkipTheRetryUntilItExpires) {
  MappedWorld w;
  AddressValidationConfig v;
  v.retry = AddressValidationConfig::Retry::Always;
  v.new_token_lifetime = std::chrono::minutes(1);
  w.server.set_address_validation(v);
  auto store = std::make_shared<crypto::TokenStore>();
  w.client.set_token_store(store);

  auto [h1, s1] = handshake(w);
  EXPECT_TRUE(w.client.connection(h1)->retried());
  w.run_for(std::chrono::milliseconds(500));  // the NEW_TOKEN arrives
  // The second connection presents that token: validated at once, no Retry.
  auto [h2, s2] = handshake(w);
  EXPECT_FALSE(w.client.connection(h2)->retried());
  EXPECT_TRUE(w.server.connection(s2)->address_validated());
  EXPECT_EQ(w.retries, 1u);
  // Past the lifetime, the second connection's token buys nothing.
  w.run_for(std::chrono::minutes(2));
  EXPECT_EQ(w.client.connection_count(), 0u);  // the idle ones timed out meanwhile
  auto [h3, s3] = handshake(w);
  EXPECT_TRUE(w.client.connection(h3)->retried());
  EXPECT_EQ(w.retries, 2u);
  // Its own token arrives in the store this endpoint was given.
  EXPECT_FALSE(store->take(w.server_name));
  w.run_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(store->take(w.server_name));
}

TEST(QuicEndpoint, StaleRetryTokenIsRefusedWithInvalidToken) {
  for (const Duration wait : {Duration(std::chrono::seconds(1)), Duration(std::chrono::seconds(11))}) {
    SCOPED_TRACE(wait.count());
    MappedWorld w;
    AddressValidationConfig v;
    v.retry = AddressValidationConfig::Retry::Always;
    w.server.set_address_validation(v);
    const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.server_addr), w.now);
    Connection* cc = w.client.connection(h);
    auto exchange = [&] {
      while (auto t = w.client.poll_transmit(w.now)) w.server.receive(peer(w.client_addr), t->contents, w.now);
      std::size_t n = 0;
      while (auto t = w.server.poll_transmit(w.now)) {
        w.client.receive(peer(w.server_addr), t->contents, w.now);
        ++n;
      }
      return n;
    };
    ASSERT_EQ(exchange(), 1u);  // the Retry
    ASSERT_TRUE(cc->retried());
    // The client's next Initial carries the token; a server that sees it too late refuses it.
    w.now += wait;
    cc->on_timeout(w.now);
    exchange();
    if (wait < std::chrono::seconds(10)) {
      EXPECT_EQ(w.server.connection_count(), 1u);
      EXPECT_FALSE(cc->close_reason());
    } else {
      EXPECT_EQ(w.server.connection_count(), 0u);
      ASSERT_TRUE(cc->close_reason());
      EXPECT_EQ(cc->close_reason()->kind, CloseReason::Kind::TransportClosed);
      EXPECT_EQ(cc->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::InvalidToken));
    }
  }
}

// A connection of `w` established, with `size` patterned bytes written and finished on a client stream;
// the connections and the bytes are set in `cc`, `sc` and `msg`.
void established_with_stream(MappedWorld& w, std::size_t size, Connection*& cc, Connection*& sc, Bytes& msg) {
  const ConnectionHandle h = w.client.connect(w.client_tls, w.server_name, peer(w.mapped), w.now);
  std::optional<ConnectionHandle> accepted;
  for (int i = 0; i < 1000 && !(accepted && w.client.connection(h)->is_established()); ++i) {
    w.step();
    if (!accepted) accepted = w.server.accept();
  }
  ASSERT_TRUE(accepted && w.client.connection(h)->is_established());
  cc = w.client.connection(h);
  sc = w.server.connection(*accepted);
  auto id = cc->open_stream(false);
  ASSERT_TRUE(id);
  msg.resize(size);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  cc->write(*id, msg);
  cc->finish(*id);
}

TEST(QuicEndpoint, DatagramsAppendedToOneBufferLeaveWhatWasThereAndArriveWhole) {
  // An owner gathering datagrams for one segmented send builds them in place, one after the other.
  MappedWorld w;
  Connection* cc = nullptr;
  Connection* sc = nullptr;
  Bytes msg;
  ASSERT_NO_FATAL_FAILURE(established_with_stream(w, 40000, cc, sc, msg));

  const Bytes prefix = {'k', 'e', 'p', 't'};
  Bytes got;
  std::optional<std::uint64_t> sid;
  std::size_t gathered = 0;
  for (int i = 0; i < 1000 && !(sid && sc->read_finished(*sid)); ++i) {
    Bytes batch = prefix;
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // offset, size
    std::optional<TransmitTo> to;
    while (parts.size() < 16) {
      const std::size_t before = batch.size();
      auto t = w.client.poll_transmit_into(w.now, batch);
      if (!t) {
        EXPECT_EQ(batch.size(), before);  // nothing goes: the buffer is as it was
        break;
      }
      ASSERT_GT(batch.size(), before);
      to = t;
      parts.emplace_back(before, batch.size() - before);
    }
    ASSERT_TRUE(std::equal(prefix.begin(), prefix.end(), batch.begin()));
    gathered = std::max(gathered, parts.size());
    for (const auto& [at, n] : parts)
      w.net.send(w.client_addr, sim(to->destination), Bytes(batch.begin() + at, batch.begin() + at + n), w.now);
    w.step();
    if (!sid) sid = sc->accept_stream(false);
    if (sid) sc->read(*sid, got, msg.size());
  }
  EXPECT_GT(gathered, 1u);  // several datagrams went into one buffer
  EXPECT_EQ(got, msg);
}

// Sends the run of datagrams that starts at `at` in `batch` one by one from the client.
void send_run(MappedWorld& w, const PeerAddress& to, const Bytes& batch, std::size_t at, const TransmitRun& run) {
  for (std::size_t k = 0; k < run.count; ++k) {
    const std::size_t n = k + 1 == run.count ? run.last : run.segment;
    w.net.send(w.client_addr, sim(to), Bytes(batch.begin() + at, batch.begin() + at + n), w.now);
    at += n;
  }
}

TEST(QuicEndpoint, ARunOfDatagramsKeepsItsBoundsAndOneSizeAndArrivesWhole) {
  // One call builds as many full-size datagrams for one destination as a segmented send takes: every
  // one but the last of the run's size, the last no larger, within both bounds.
  MappedWorld w;
  Connection* cc = nullptr;
  Connection* sc = nullptr;
  Bytes msg;
  ASSERT_NO_FATAL_FAILURE(established_with_stream(w, 300000, cc, sc, msg));

  struct Bounds {
    std::size_t datagrams;
    std::size_t bytes;
  };
  const Bounds bounds[] = {{5, 65535}, {64, 3000}, {1, 65535}};
  Bytes got;
  std::optional<std::uint64_t> sid;
  std::size_t longest = 0;
  for (int i = 0; i < 2000 && !(sid && sc->read_finished(*sid)); ++i) {
    const Bounds& b = bounds[i % 3];
    Bytes batch = {'r', 'u', 'n'};
    TransmitRun run;
    auto t = w.client.poll_transmit_run(w.now, batch, b.datagrams, b.bytes, run);
    if (t) {
      ASSERT_GE(run.count, 1u);
      EXPECT_LE(run.count, b.datagrams);
      EXPECT_LE(run.last, run.segment);
      const std::size_t total = (run.count - 1) * run.segment + run.last;
      ASSERT_EQ(batch.size(), 3 + total);
      if (run.count > 1) {
        EXPECT_LE(total, b.bytes);
      }
      longest = std::max(longest, run.count);
      send_run(w, t->destination, batch, 3, run);
    } else {
      EXPECT_EQ(run.count, 0u);
      EXPECT_EQ(batch.size(), 3u);
    }
    w.step();
    if (!sid) sid = sc->accept_stream(false);
    if (sid) sc->read(*sid, got, msg.size());
  }
  EXPECT_GT(longest, 1u);  // some call built more than one datagram
  EXPECT_EQ(got, msg);
}

TEST(QuicEndpoint, PacketsLeftUnsealedAreSealedOnAnotherThreadOrTheOwnersAndArriveWhole) {
  // A run whose 1-RTT packets are left for another thread to seal: each deferred seal lies inside the
  // run's bytes, the packets the peer gets once they are sealed there (or, every other run, by the
  // keys' owner after all) carry the stream whole, and an unsealed datagram is not accepted.
  MappedWorld w;
  Connection* cc = nullptr;
  Connection* sc = nullptr;
  Bytes msg;
  ASSERT_NO_FATAL_FAILURE(established_with_stream(w, 200000, cc, sc, msg));

  Bytes got;
  std::optional<std::uint64_t> sid;
  std::size_t deferred = 0;
  bool unsealed_tried = false;
  for (int i = 0; i < 2000 && !(sid && sc->read_finished(*sid)); ++i) {
    Bytes batch = {'r', 'u', 'n'};
    TransmitRun run;
    std::vector<DeferredSeal> seals;
    auto t = w.client.poll_transmit_run(w.now, batch, 16, 65535, run, &seals);
    if (t) {
      for (const DeferredSeal& seal : seals) {
        EXPECT_GE(seal.start, 3u);
        EXPECT_LE(seal.end, batch.size());
        EXPECT_LT(seal.start + seal.pn_offset + seal.pn_len, seal.end);
      }
      deferred += seals.size();
      if (!unsealed_tried && !seals.empty()) {
        // The first datagram as built, before its seal: the peer drops it and reads nothing.
        const std::size_t n = run.count == 1 ? run.last : run.segment;
        const std::size_t before = got.size();
        w.net.send(w.client_addr, sim(t->destination), Bytes(batch.begin() + 3, batch.begin() + 3 + n), w.now);
        w.step();
        if (!sid) sid = sc->accept_stream(false);
        if (sid) sc->read(*sid, got, msg.size());
        EXPECT_EQ(got.size(), before);
        unsealed_tried = true;
      }
      if (i % 2 == 0) {
        std::thread([&] {
          for (DeferredSeal& seal : seals) seal.apply(batch);
        }).join();
      } else {
        for (DeferredSeal& seal : seals) seal.apply_as_owner(batch);
      }
      send_run(w, t->destination, batch, 3, run);
    }
    w.step();
    if (!sid) sid = sc->accept_stream(false);
    if (sid) sc->read(*sid, got, msg.size());
  }
  EXPECT_GT(deferred, 100u);
  EXPECT_TRUE(unsealed_tried);
  EXPECT_EQ(got, msg);
}

}  // namespace
}  // namespace platform::quic

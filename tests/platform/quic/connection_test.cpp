#include "platform/quic/connection.h"

#include <gtest/gtest.h>

#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/retry.h"
#include "support/quic/connection_test_access.h"
#include "support/quic/endpoint_pair.h"
#include "support/quic/sim_network.h"

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
using testing::LinkConditions;
using testing::pattern;
using testing::SimAddress;
using testing::SimNetwork;

const SimAddress kClientAddr{1, 4433}, kServerAddr{2, 443};

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}

ConnectionId cid(std::uint8_t b) {
  std::array<std::uint8_t, 8> bytes{};
  bytes.fill(b);
  return *ConnectionId::from(bytes);
}

// Two connections joined by a simulated network, driven on a virtual clock.
struct Pair {
  explicit Pair(std::uint64_t seed, LinkConditions link = {}, ConnectionConfig config = {},
                std::optional<ConnectionConfig> server_only = std::nullopt)
      : net(seed) {
    net.set_default(link);
    auto server_ctx = context(7);
    auto cc = crypto::make_client_tls_config(context(3), false);
    auto sc = crypto::make_server_tls_config(server_ctx, false);
    cc->alpn_protocols = {"test/1"};
    sc->alpn_protocols = {"test/1"};
    server_tls = *sc;
    server_config = server_only.value_or(config);
    client = Connection::client(config, *cc, crypto::endpoint_server_name(server_ctx->public_key()), cid(0xc1),
                                cid(0x99), now);
  }

  void flush(Connection& c, SimAddress from, SimAddress to) {
    while (auto t = c.poll_transmit_to(now)) net.send(from, to, t->contents, now, t->ecn);
  }

  // Advances to the next event; returns false when nothing is left to happen.
  bool step(Instant limit) {
    flush(*client, kClientAddr, kServerAddr);
    if (server) flush(*server, kServerAddr, kClientAddr);
    std::optional<Instant> next = net.next_delivery();
    auto take = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    take(client->next_deadline());
    if (server) take(server->next_deadline());
    if (!next) return false;
    now = std::max(now, std::min(*next, limit));
    for (auto& d : net.deliver_until(now)) {
      if (d.to == kServerAddr) {
        if (!server) {
          auto h = parse_packet_header(d.bytes, 8);
          if (!h || h->type != PacketType::Initial) continue;
          server = Connection::server(server_config, server_tls, cid(0x5e), h->dcid, h->scid, now, std::nullopt, {},
                                      validation);
        }
        server->receive(d.bytes, now, d.ecn);
      } else {
        client->receive(d.bytes, now, d.ecn);
      }
    }
    if (client->next_deadline() && *client->next_deadline() <= now) client->on_timeout(now);
    if (server && server->next_deadline() && *server->next_deadline() <= now) server->on_timeout(now);
    return true;
  }

  template <class Pred>
  bool run_until(Pred done, Duration limit = std::chrono::seconds(120)) {
    const Instant stop = now + limit;
    // A step cap as well: a connection that keeps asking for the same instant must fail the test,
    // not hang it.
    for (int steps = 0; !done(); ++steps) {
      if (now >= stop || steps > 2000000 || !step(stop)) return false;
    }
    return true;
  }

  bool established() { return client->is_established() && server && server->is_established(); }

  SimNetwork net;
  Instant now{};
  crypto::TlsServerConfig server_tls;
  ConnectionConfig server_config;
  ClientValidation validation;  // what the server is told about the client's address
  std::unique_ptr<Connection> client;
  std::unique_ptr<Connection> server;
};

// Sends `data` from client to server on a new bidirectional stream and returns what the server read.
Bytes transfer(Pair& p, const Bytes& data) {
  auto id = p.client->open_stream(true);
  EXPECT_TRUE(id);
  if (!id) return {};
  p.client->write(*id, data);
  p.client->finish(*id);
  Bytes got;
  std::optional<std::uint64_t> sid;
  p.run_until([&] {
    if (!sid) sid = p.server->accept_stream(true);
    if (sid) p.server->read(*sid, got, 1 << 20);
    return sid && p.server->read_finished(*sid);
  });
  return got;
}

TEST(QuicConnection, HandshakeAuthenticatesTheServerKeyAndNegotiatesAlpn) {
  Pair p(1);
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  EXPECT_EQ(p.client->alpn(), "test/1");
  EXPECT_EQ(p.server->alpn(), "test/1");
  EXPECT_EQ(std::get<crypto::RawPublicKeySpki>(p.server->peer_identity()), context(3)->spki());
  EXPECT_EQ(std::get<crypto::RawPublicKeySpki>(p.client->peer_identity()), context(7)->spki());
}

TEST(QuicConnection, StreamArrivesBitExactOverCleanAndLossyNetworks) {
  struct Case {
    const char* name;
    LinkConditions link;
  };
  LinkConditions lossy;
  lossy.loss = 0.05;
  lossy.duplicate = 0.02;
  lossy.jitter = milliseconds(8);
  LinkConditions bad = lossy;
  bad.loss = 0.2;
  for (const Case& c : {Case{"clean", {}}, Case{"lossy", lossy}, Case{"very lossy", bad}}) {
    SCOPED_TRACE(c.name);
    Pair p(42, c.link);
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    const Bytes data = pattern(600000);
    const Bytes got = transfer(p, data);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(QuicConnection, FlowControlStallsUntilTheReaderConsumes) {
  ConnectionConfig config;
  config.stream_receive_window = 10000;
  Pair p(3, {}, config);
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  auto id = *p.client->open_stream(true);
  p.client->write(id, pattern(50000));
  p.client->finish(id);
  std::optional<std::uint64_t> sid;
  p.run_until([&] { return (sid = p.server->accept_stream(true)).has_value(); });
  ASSERT_TRUE(sid);
  // Without reading, no more than the window arrives however long we wait.
  p.run_until([] { return false; }, std::chrono::seconds(2));
  Bytes got;
  EXPECT_LE(p.server->read(*sid, got, 1 << 20), 10000u);
  ASSERT_TRUE(p.run_until([&] {
    p.server->read(*sid, got, 1 << 20);
    return p.server->read_finished(*sid);
  }));
  EXPECT_TRUE(got == pattern(50000));
}

TEST(QuicConnection, ApplicationCloseReachesThePeer) {
  Pair p(4);
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  p.client->close(42, "bye", p.now);
  ASSERT_TRUE(p.run_until([&] { return p.server->state() == ConnectionState::Draining ||
                                       p.server->state() == ConnectionState::Closed; }));
  ASSERT_TRUE(p.server->close_reason());
  EXPECT_EQ(p.server->close_reason()->kind, CloseReason::Kind::ApplicationClosed);
  EXPECT_EQ(p.server->close_reason()->code, 42u);
  EXPECT_EQ(p.server->close_reason()->reason, "bye");
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == ConnectionState::Closed &&
                                       p.server->state() == ConnectionState::Closed; }));
}

TEST(QuicConnection, SilentPeerTimesOutAfterTheIdleTimeoutAndKeepAliveKeepsItOpen) {
  ConnectionConfig quiet;
  quiet.idle_timeout = std::chrono::seconds(30);
  Pair p(5, {}, quiet);
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  const Instant start = p.now;
  ASSERT_TRUE(p.run_until([&] { return p.client->state() == ConnectionState::Closed; }, std::chrono::seconds(40)));
  EXPECT_EQ(p.client->close_reason()->kind, CloseReason::Kind::TimedOut);
  EXPECT_GE(p.now - start, std::chrono::seconds(29));

  ConnectionConfig alive = quiet;
  alive.keep_alive = std::chrono::seconds(5);
  Pair k(6, {}, alive);
  ASSERT_TRUE(k.run_until([&] { return k.established(); }));
  EXPECT_FALSE(k.run_until([&] { return k.client->state() != ConnectionState::Established; }, std::chrono::seconds(90)));
}

TEST(QuicConnection, StreamLimitIsHonouredAndRaisedAsStreamsFinish) {
  ConnectionConfig config;
  config.max_concurrent_bidi_streams = 1;
  Pair q(9, {}, config);
  ASSERT_TRUE(q.run_until([&] { return q.established(); }));
  EXPECT_TRUE(q.client->open_stream(true));
  EXPECT_FALSE(q.client->open_stream(true));  // the client honours the limit itself
  // Once the server has read the first stream to its end, MAX_STREAMS lets a second one open.
  q.client->finish(0);
  std::optional<std::uint64_t> sid;
  Bytes sink;
  ASSERT_TRUE(q.run_until([&] {
    if (!sid) sid = q.server->accept_stream(true);
    if (sid) q.server->read(*sid, sink, 100);
    return q.client->open_stream(true).has_value();
  }));
}

TEST(QuicConnection, ServerSendsAtMostThreeTimesWhatItReceivedBeforeTheClientIsValidated) {
  Pair p(12);
  // Only the client's first datagram gets through; the server must not keep answering an
  // address that never proves it is listening.
  bool first = true;
  std::uint64_t server_bytes = 0;
  for (int i = 0; i < 200; ++i) {
    while (auto d = p.client->poll_transmit(p.now)) {
      if (first) {
        first = false;
        auto h = parse_packet_header(*d, 8);
        ASSERT_TRUE(h);
        p.server = Connection::server(p.server_config, p.server_tls, cid(0x5e), h->dcid, h->scid, p.now);
        p.server->receive(*d, p.now);
        EXPECT_EQ(d->size(), 1200u);  // client Initials are padded to the full size
      }
    }
    while (auto d = p.server->poll_transmit(p.now)) server_bytes += d->size();
    auto next = p.server->next_deadline();
    if (!next) break;
    p.now = std::max(p.now, *next);
    p.server->on_timeout(p.now);
    p.client->on_timeout(p.now);
  }
  EXPECT_GT(server_bytes, 0u);
  EXPECT_LE(server_bytes, 3u * 1200u);
}

// Established, handshake confirmed on both sides, nothing left in flight.
void settle(Pair& p) {
  ASSERT_TRUE(p.run_until([&] { return p.established(); }));
  p.run_until([] { return false; }, std::chrono::seconds(1));
  ASSERT_TRUE(p.established());
}

// The next datagram `c` sends, waiting out pacing on the pair's clock (nothing is delivered meanwhile).
Bytes next_datagram(Pair& p, Connection& c) {
  for (int i = 0; i < 1000; ++i, p.now += milliseconds(1))
    if (auto d = c.poll_transmit(p.now)) return *d;
  ADD_FAILURE() << "nothing to send";
  return {};
}

TEST(QuicConnection, TransferSurvivesRepeatedKeyUpdatesFromEitherSide) {
  LinkConditions lossy;
  lossy.loss = 0.05;
  lossy.jitter = milliseconds(8);
  for (const LinkConditions& link : {LinkConditions{}, lossy}) {
    SCOPED_TRACE(link.loss);
    Pair p(21, link);
    EXPECT_FALSE(p.client->initiate_key_update());  // not before the handshake is confirmed
    settle(p);
    const Bytes data = pattern(1200000);
    auto id = *p.client->open_stream(true);
    p.client->write(id, data);
    p.client->finish(id);
    Bytes got;
    std::optional<std::uint64_t> sid;
    // Every 25 kB delivered, the other side starts an update (as soon as it is allowed to).
    int by_client = 0, by_server = 0;
    std::size_t next_update_at = 25000;
    ASSERT_TRUE(p.run_until([&] {
      if (got.size() >= next_update_at) {
        const bool client_turn = (by_client + by_server) % 2 == 0;
        if (client_turn ? p.client->initiate_key_update() : p.server->initiate_key_update()) {
          ++(client_turn ? by_client : by_server);
          next_update_at += 25000;
        }
      }
      if (!sid) sid = p.server->accept_stream(true);
      if (sid) p.server->read(*sid, got, 1 << 20);
      return sid && p.server->read_finished(*sid);
    }));
    EXPECT_TRUE(got == data);
    EXPECT_GE(by_client, 3);
    EXPECT_GE(by_server, 3);
    p.run_until([] { return false; }, std::chrono::seconds(1));
    ASSERT_TRUE(p.established());
    EXPECT_EQ(p.client->key_updates(), p.server->key_updates());
    // Updates both sides start at once merge into one.
    EXPECT_GE(p.client->key_updates(), 4u);
    EXPECT_EQ(p.client->key_phase(), p.server->key_phase());
  }
}

// A packet sent just before an update arrives after the first one under the new keys: the previous
// read keys still open it, until three probe timeouts have passed.
TEST(QuicConnection, PacketDelayedAcrossAKeyUpdateIsReadWhilePreviousKeysAreKept) {
  for (const Duration late : {Duration{}, Duration(std::chrono::seconds(3))}) {
    SCOPED_TRACE(late.count());
    Pair p(22);
    settle(p);
    auto id = *p.client->open_stream(true);
    p.client->write(id, pattern(100));
    const Bytes before = next_datagram(p, *p.client);
    ASSERT_TRUE(p.client->initiate_key_update());
    EXPECT_FALSE(p.client->initiate_key_update());  // the new phase is not acknowledged yet
    p.client->write(id, pattern(100));
    Bytes after = next_datagram(p, *p.client);

    p.server->receive(after, p.now);
    EXPECT_TRUE(p.server->key_phase());  // followed and answered the client's update
    EXPECT_FALSE(p.server->initiate_key_update());  // its answer is not acknowledged yet
    auto sid = p.server->accept_stream(true);
    ASSERT_TRUE(sid);
    Bytes got;
    EXPECT_EQ(p.server->read(*sid, got, 1000), 0u);  // the first 100 bytes are missing

    p.now += late;
    p.server->on_timeout(p.now);
    Bytes delayed = before;
    p.server->receive(delayed, p.now);
    EXPECT_EQ(p.server->read(*sid, got, 1000), late == Duration{} ? 200u : 0u);
    EXPECT_TRUE(p.server->is_established());
  }
}

// A packet opened ahead on another thread is taken in place of the datagram's own bytes only under
// the keys that opened it: here the datagram is damaged after its copy was opened, so it is read only
// if the copy is taken. Once the peer has updated its keys in between, the datagram is judged as ever.
TEST(QuicConnection, APacketOpenedAheadIsTakenOnlyUnderTheKeysThatOpenedIt) {
  // Taken: the datagram is damaged after its copy was opened, and read through the copy. Updated
  // between: the peer's key update came in between, so the damaged datagram is opened again, and
  // fails. Other number: the copy claims another packet number; the connection opens the datagram
  // itself, its header unprotected again from the copy's, and reads it.
  enum class Case { Taken, UpdatedBetween, OtherNumber };
  for (const Case c : {Case::Taken, Case::UpdatedBetween, Case::OtherNumber}) {
    SCOPED_TRACE(static_cast<int>(c));
    Pair p(24);
    settle(p);
    auto id = *p.client->open_stream(true);
    p.client->write(id, pattern(100));
    Bytes before = next_datagram(p, *p.client);
    auto keys = p.server->open_ahead_keys(cid(0x5e));
    ASSERT_TRUE(keys);
    Bytes copy(before.size());
    OpenedAhead opened;
    ASSERT_TRUE(open_ahead(before, *keys, copy, opened));
    if (c == Case::OtherNumber) ++opened.pn;
    else before[before.size() - 20] ^= 1;  // the ciphertext no longer authenticates
    if (c == Case::UpdatedBetween) {
      ASSERT_TRUE(p.client->initiate_key_update());
      p.client->write(id, pattern(100));
      Bytes after = next_datagram(p, *p.client);
      p.server->receive(after, p.now);
      ASSERT_TRUE(p.server->key_phase());  // followed the update
    }
    p.server->receive(PeerAddress{}, before, nullptr, p.now, Ecn::NotEct, std::nullopt, &opened);
    auto sid = p.server->accept_stream(true);
    ASSERT_TRUE(sid);
    Bytes got;
    EXPECT_EQ(p.server->read(*sid, got, 1000), c == Case::UpdatedBetween ? 0u : 100u);
    EXPECT_TRUE(p.server->is_established());
  }
}

TEST(QuicConnection, PacketThatOpensUnderNeitherNextNorCurrentKeysIsDropped) {
  for (const bool updated_before : {false, true}) {
    SCOPED_TRACE(updated_before);
    Pair p(23);
    settle(p);
    if (updated_before) {
      ASSERT_TRUE(p.client->initiate_key_update());
      p.client->write(*p.client->open_stream(true), pattern(10));
      p.run_until([] { return false; }, std::chrono::seconds(1));
      ASSERT_TRUE(p.server->key_phase());
    }
    const bool phase = p.server->key_phase();
    const std::uint64_t updates = p.server->key_updates();
    auto id = *p.client->open_stream(true);
    p.client->write(id, pattern(100));
    const Bytes d = next_datagram(p, *p.client);
    // Flipping the protected key phase bit flips the revealed one: the packet claims the other phase
    // and, its header being authenticated, opens under no keys.
    Bytes forged = d;
    forged[0] ^= 0x04;
    p.server->receive(forged, p.now);
    EXPECT_TRUE(p.server->is_established());
    EXPECT_EQ(p.server->key_phase(), phase);
    EXPECT_EQ(p.server->key_updates(), updates);
    Bytes genuine = d;
    p.server->receive(genuine, p.now);
    std::optional<std::uint64_t> sid;
    while (auto s = p.server->accept_stream(true)) sid = s;
    ASSERT_TRUE(sid);
    Bytes got;
    EXPECT_EQ(p.server->read(*sid, got, 1000), 100u);
    EXPECT_EQ(p.server->key_phase(), phase);
  }
}

// A peer that updates twice without waiting for an acknowledgement, goes back to keys it had already
// replaced, or acknowledges our update from under its old keys is closed with KEY_UPDATE_ERROR.
TEST(QuicConnection, KeyUpdateMisuseClosesWithKeyUpdateError) {
  enum class Misuse { UpdateTwiceUnacknowledged, OldKeysAfterNewer, AckOfUpdateUnderOldKeys };
  for (const Misuse misuse :
       {Misuse::UpdateTwiceUnacknowledged, Misuse::OldKeysAfterNewer, Misuse::AckOfUpdateUnderOldKeys}) {
    SCOPED_TRACE(static_cast<int>(misuse));
    Pair p(24);
    settle(p);
    crypto::PacketProtector old_keys = ConnectionTestAccess::send_keys(*p.client);
    if (misuse == Misuse::AckOfUpdateUnderOldKeys) {
      // The server updates; the client reads that packet, then answers under its old keys anyway.
      ASSERT_TRUE(p.server->initiate_key_update());
      p.server->write(*p.server->open_stream(true), pattern(100));
      Bytes update = next_datagram(p, *p.server);
      p.client->receive(update, p.now);
      ASSERT_TRUE(p.client->key_phase());
      ConnectionTestAccess::set_send_keys(*p.client, std::move(old_keys), false);
      Bytes ack = next_datagram(p, *p.client);
      p.server->receive(ack, p.now);
    } else {
      ASSERT_TRUE(p.client->initiate_key_update());
      auto id = *p.client->open_stream(true);
      p.client->write(id, pattern(100));
      Bytes first = next_datagram(p, *p.client);
      if (misuse == Misuse::UpdateTwiceUnacknowledged)
        ConnectionTestAccess::set_send_keys(*p.client, old_keys.next_generation().next_generation(), false);
      else
        ConnectionTestAccess::set_send_keys(*p.client, std::move(old_keys), false);
      p.client->write(id, pattern(100));
      Bytes second = next_datagram(p, *p.client);
      p.server->receive(first, p.now);
      ASSERT_TRUE(p.server->is_established());
      p.server->receive(second, p.now);
    }
    ASSERT_TRUE(p.server->close_reason());
    EXPECT_EQ(p.server->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::KeyUpdateError));
    EXPECT_EQ(p.server->state(), ConnectionState::Closing);
  }
}

TEST(QuicConnection, DatagramsTravelBothWaysWithinTheAnnouncedSize) {
  ConnectionConfig client;
  client.max_datagram_frame_size = 65535;
  ConnectionConfig server = client;
  server.max_datagram_frame_size = 500;
  Pair p(30, {}, client, server);
  EXPECT_FALSE(p.client->max_datagram_payload());  // nothing known of the peer yet
  EXPECT_EQ(p.client->send_datagram(Bytes(10)).error(), DatagramError::NotSupported);
  settle(p);
  // The client may send frames of 500 bytes: type, a 2-byte length and 497 bytes. The server is
  // bound by one 1200-byte packet.
  ASSERT_EQ(p.client->max_datagram_payload(), 497u);
  const std::size_t server_max = *p.server->max_datagram_payload();
  EXPECT_GT(server_max, 1100u);
  EXPECT_LT(server_max, 1200u);
  EXPECT_EQ(p.client->send_datagram(Bytes(498)).error(), DatagramError::TooLarge);
  EXPECT_EQ(p.server->send_datagram(Bytes(server_max + 1)).error(), DatagramError::TooLarge);
  for (std::uint8_t i = 0; i < 5; ++i) ASSERT_TRUE(p.client->send_datagram(Bytes(497, i)));
  ASSERT_TRUE(p.server->send_datagram(pattern(server_max)));
  std::vector<Bytes> at_server, at_client;
  ASSERT_TRUE(p.run_until([&] {
    while (auto d = p.server->recv_datagram()) at_server.push_back(*d);
    while (auto d = p.client->recv_datagram()) at_client.push_back(*d);
    return at_server.size() == 5 && at_client.size() == 1;
  }));
  for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(at_server[i], Bytes(497, i));
  EXPECT_EQ(at_client[0], pattern(server_max));
  p.client->close(0, "", p.now);
  EXPECT_EQ(p.client->send_datagram(Bytes(1)).error(), DatagramError::Closed);
}

TEST(QuicConnection, DatagramsNotAnnouncedOrTooLargeCloseWithProtocolViolation) {
  struct Case {
    std::uint64_t announced;  // by the receiving server
    std::size_t payload;      // forced out by the client regardless
    bool accepted;
  };
  // A frame of a 97-byte payload is 100 bytes with its type and 2-byte length.
  for (const Case& c : {Case{0, 10, false}, Case{100, 97, true}, Case{100, 98, false}}) {
    SCOPED_TRACE(c.payload);
    ConnectionConfig client;
    client.max_datagram_frame_size = 1000;
    ConnectionConfig server;
    server.max_datagram_frame_size = c.announced;
    Pair p(31, {}, client, server);
    settle(p);
    ConnectionTestAccess::force_datagram(*p.client, Bytes(c.payload, 7));
    p.run_until([] { return false; }, std::chrono::seconds(1));
    if (c.accepted) {
      EXPECT_EQ(p.server->recv_datagram(), Bytes(c.payload, 7));
      EXPECT_TRUE(p.server->is_established());
    } else {
      EXPECT_FALSE(p.server->recv_datagram());
      ASSERT_TRUE(p.server->close_reason());
      EXPECT_EQ(p.server->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::ProtocolViolation));
      EXPECT_EQ(p.server->close_reason()->frame_type, frame_type::kDatagramWithLength);
      ASSERT_TRUE(p.client->close_reason());
      EXPECT_EQ(p.client->close_reason()->kind, CloseReason::Kind::TransportClosed);
    }
  }
}

// The client's Initials go to cid(0x99) from cid(0xc1) until it follows a Retry.
TEST(QuicConnection, ClientFollowsOnlyTheFirstAuthenticRetry) {
  enum class Flaw { None, BadTag, SameIdAsBefore, EmptyToken, SecondRetry, AfterServerInitial };
  const Bytes token = {1, 2, 3, 4, 5};
  for (const Flaw flaw : {Flaw::None, Flaw::BadTag, Flaw::SameIdAsBefore, Flaw::EmptyToken, Flaw::SecondRetry,
                          Flaw::AfterServerInitial}) {
    SCOPED_TRACE(static_cast<int>(flaw));
    Pair p(40);
    Bytes first = next_datagram(p, *p.client);
    if (flaw == Flaw::AfterServerInitial) {
      // The server's first flight arrives before the Retry does.
      auto h = parse_packet_header(first, 8);
      p.server = Connection::server(p.server_config, p.server_tls, cid(0x5e), h->dcid, h->scid, p.now);
      p.server->receive(first, p.now);
      Bytes reply = *p.server->poll_transmit(p.now);
      p.client->receive(reply, p.now);
    }
    const ConnectionId retry_id = flaw == Flaw::SameIdAsBefore ? cid(0x99) : cid(0x77);
    Bytes retry = build_retry(cid(0x99), cid(0xc1), retry_id, flaw == Flaw::EmptyToken ? Bytes{} : token, 3);
    if (flaw == Flaw::BadTag) retry.back() ^= 1;
    p.client->receive(retry, p.now);
    if (flaw == Flaw::SecondRetry) {
      Bytes again = build_retry(cid(0x77), cid(0xc1), cid(0x55), Bytes{9, 9}, 0);
      p.client->receive(again, p.now);
    }
    const bool follows = flaw == Flaw::None || flaw == Flaw::SecondRetry;
    EXPECT_EQ(p.client->retried(), follows);
    // The next Initial shows what the client made of it (a probe, when it had nothing new to send).
    p.now += std::chrono::seconds(2);
    p.client->on_timeout(p.now);
    const Bytes next = next_datagram(p, *p.client);
    auto h = parse_packet_header(next, 8);
    ASSERT_TRUE(h);
    if (flaw == Flaw::AfterServerInitial) continue;  // it talks to the server's id by now
    ASSERT_EQ(h->type, PacketType::Initial);
    EXPECT_EQ(h->dcid, follows ? cid(0x77) : cid(0x99));
    EXPECT_EQ(Bytes(h->token.begin(), h->token.end()), follows ? token : Bytes{});
    EXPECT_TRUE(p.client->state() == ConnectionState::Handshaking);
  }
}

// After a Retry the server must confirm the Retry's id in its transport parameters.
TEST(QuicConnection, HandshakeAfterRetryNeedsTheServerToConfirmTheRetryId) {
  struct Case {
    std::optional<ConnectionId> confirmed;
    bool established;
  };
  for (const Case& c : {Case{cid(0x77), true}, Case{std::nullopt, false}, Case{cid(0x55), false}}) {
    SCOPED_TRACE(c.confirmed ? c.confirmed->hex() : "none");
    Pair p(41);
    next_datagram(p, *p.client);
    Bytes retry = build_retry(cid(0x99), cid(0xc1), cid(0x77), Bytes{7, 7, 7}, 0);
    p.client->receive(retry, p.now);
    ASSERT_TRUE(p.client->retried());
    p.validation = ClientValidation{true, c.confirmed, cid(0x99)};
    const bool done = p.run_until([&] { return p.established() || p.client->close_reason(); });
    EXPECT_TRUE(done);
    EXPECT_EQ(p.client->is_established(), c.established);
    if (!c.established) {
      ASSERT_TRUE(p.client->close_reason());
      EXPECT_EQ(p.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::TransportParameterError));
    }
  }
}

TEST(QuicConnection, EcnIsUsedWhereThePathCarriesItAndGivenUpWhereItDoesNot) {
  using State = EcnValidator::State;
  struct Case {
    const char* name;
    LinkConditions link;
    bool marking;  // whether the sender of the bulk data still marks its packets at the end
  };
  LinkConditions clears, drops, marks;
  clears.clear_ecn = true;
  drops.drop_ect = true;  // a path that loses every marked datagram
  marks.ce = 0.02;
  std::uint64_t clean_window = 0;
  for (const Case& c : {Case{"clean", {}, true}, Case{"clears the marks", clears, false},
                        Case{"drops marked datagrams", drops, false}, Case{"marks congestion", marks, true}}) {
    SCOPED_TRACE(c.name);
    Pair p(50, c.link);
    ASSERT_TRUE(p.run_until([&] { return p.established(); }));
    const Bytes data = pattern(400000);
    EXPECT_TRUE(transfer(p, data) == data);
    const EcnValidator& ecn = p.client->path(0)->ecn;
    EXPECT_EQ(ecn.state() == State::Capable, c.marking);
    EXPECT_EQ(ecn.codepoint() == Ecn::Ect0, c.marking);
    const std::uint64_t window = p.client->congestion().window();
    if (c.link.ce == 0 && !c.link.clear_ecn && !c.link.drop_ect) clean_window = window;
    // CE marks slow the sender down as losses would, without losing anything.
    if (c.link.ce > 0) {
      EXPECT_LT(window, clean_window / 2);
    }
  }
}

TEST(QuicConnection, PathMtuDiscoveryFindsWhatTheLinkCarriesWithinTheConfiguredBounds) {
  struct Case {
    std::size_t link_mtu;  // 0: no limit
    bool discovery;
    std::uint64_t upper_bound;
    std::uint64_t lowest, highest;  // where the client's path MTU may end
  };
  for (const Case& c : {Case{0, true, 1452, 1452, 1452}, Case{1400, true, 1452, 1381, 1400},
                        Case{1280, true, 1452, 1261, 1280}, Case{1200, true, 1452, 1200, 1200},
                        Case{0, true, 1350, 1350, 1350}, Case{0, false, 1452, 1200, 1200}}) {
    SCOPED_TRACE(std::to_string(c.link_mtu) + (c.discovery ? " on " : " off ") + std::to_string(c.upper_bound));
    LinkConditions link;
    link.mtu = c.link_mtu;
    ConnectionConfig config;
    config.mtu_discovery = c.discovery;
    config.mtu_upper_bound = c.upper_bound;
    Pair p(60, link, config);
    settle(p);
    const Bytes data = pattern(300000);
    EXPECT_TRUE(transfer(p, data) == data);
    p.run_until([] { return false; }, std::chrono::seconds(2));
    const Pmtud& mtu = p.client->path(0)->mtu;
    EXPECT_GE(mtu.current(), c.lowest);
    EXPECT_LE(mtu.current(), c.highest);
    EXPECT_EQ(mtu.black_holes(), 0u);
    EXPECT_TRUE(p.established());
  }
}

TEST(QuicConnection, PathThatStopsCarryingLargeDatagramsFallsBackToTheBaseSize) {
  Pair p(61);
  settle(p);
  EXPECT_TRUE(transfer(p, pattern(200000)) == pattern(200000));
  ASSERT_EQ(p.client->path(0)->mtu.current(), 1452u);
  // The route changes: nothing above 1200 bytes gets through any more, in either direction.
  LinkConditions narrow;
  narrow.mtu = 1200;
  p.net.set_default(narrow);
  const Bytes data = pattern(400000);
  EXPECT_TRUE(transfer(p, data) == data);
  const Pmtud& mtu = p.client->path(0)->mtu;
  EXPECT_EQ(mtu.current(), 1200u);
  EXPECT_GE(mtu.black_holes(), 1u);
  EXPECT_TRUE(p.established());
}

TEST(QuicConnection, AVanishedPeerIsGivenUpAfterTheIdleTimeoutWithoutBusyWaiting) {
  // The peer vanishes with data in flight, after a black hole: probes back off and only the first
  // of them restarts the idle timer, and the path MTU search resuming after its cooldown (while
  // probe timeouts hold its probes back) must not leave a timer that stays due.
  ConnectionConfig config;
  config.idle_timeout = std::chrono::seconds(120);
  config.mtu_black_hole_cooldown = std::chrono::seconds(20);
  Pair p(62, {}, config);
  settle(p);
  EXPECT_TRUE(transfer(p, pattern(200000)) == pattern(200000));
  LinkConditions narrow;
  narrow.mtu = 1200;
  p.net.set_default(narrow);
  EXPECT_TRUE(transfer(p, pattern(400000)) == pattern(400000));
  ASSERT_EQ(p.client->path(0)->mtu.state(), Pmtud::State::BlackHole);
  LinkConditions gone;
  gone.cut = true;
  p.net.set_default(gone);
  auto id = p.client->open_stream(true);
  ASSERT_TRUE(id);
  p.client->write(*id, pattern(100000));
  const Instant gone_at = p.now;
  int steps = 0;
  const bool closed = p.run_until([&] {
    ++steps;
    return p.client->state() == ConnectionState::Closed;
  }, std::chrono::seconds(400));
  ASSERT_TRUE(closed);
  EXPECT_EQ(p.client->close_reason()->kind, CloseReason::Kind::TimedOut);
  EXPECT_LE(p.now - gone_at, std::chrono::seconds(121));
  EXPECT_LT(steps, 10000);  // a few dozen events, not a busy loop
}

// Request/response exchanges on one connection, each on its own bidirectional stream, `parallel` at
// a time; both ends release each half once done with it, as the driver's handles do when dropped.
struct Exchanges {
  Exchanges(Pair& pair, int n, int at_once) : p(pair), total(n), parallel(at_once) {}
  Pair& p;
  int total;
  int parallel;
  int started = 0;
  int completed = 0;
  int wrong = 0;
  std::size_t max_records = 0;
  std::map<std::uint64_t, Bytes> client_open;  // id -> response read so far
  std::map<std::uint64_t, Bytes> server_open;  // id -> request read so far

  static Bytes request(std::uint64_t id) {
    Bytes b(40 + id % 50);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(id * 31 + i);
    return b;
  }
  static Bytes response(const Bytes& req) {
    Bytes b = req;
    b.insert(b.end(), req.rbegin(), req.rend());
    return b;
  }

  // One round of application work on both ends; true once every exchange completed.
  bool work() {
    Connection& c = *p.client;
    while (started < total && static_cast<int>(client_open.size()) < parallel) {
      auto id = c.open_stream(true);
      if (!id) break;
      ++started;
      c.write(*id, request(*id));
      c.finish(*id);
      c.release_send(*id);
      client_open[*id];
    }
    for (auto it = client_open.begin(); it != client_open.end();) {
      c.read(it->first, it->second, 1 << 16);
      if (!c.read_finished(it->first)) {
        ++it;
        continue;
      }
      if (it->second != response(request(it->first))) ++wrong;
      c.release_recv(it->first);
      ++completed;
      it = client_open.erase(it);
    }
    if (p.server) {
      Connection& s = *p.server;
      while (auto sid = s.accept_stream(true)) server_open[*sid];
      for (auto it = server_open.begin(); it != server_open.end();) {
        s.read(it->first, it->second, 1 << 16);
        if (!s.read_finished(it->first)) {
          ++it;
          continue;
        }
        s.write(it->first, response(it->second));
        s.finish(it->first);
        s.release_send(it->first);
        s.release_recv(it->first);
        it = server_open.erase(it);
      }
      max_records = std::max(max_records, ConnectionTestAccess::stream_records(s));
    }
    max_records = std::max(max_records, ConnectionTestAccess::stream_records(c));
    return completed == total;
  }
};

TEST(QuicConnection, FinishedStreamsAreForgottenOnALongLivedConnection) {
  LinkConditions lossy;
  lossy.loss = 0.05;
  lossy.duplicate = 0.05;  // duplicates and retransmissions arrive for streams already forgotten
  lossy.jitter = milliseconds(8);
  struct Case {
    const char* name;
    LinkConditions link;
    int total;
  };
  for (const Case& k : {Case{"clean", {}, 10000}, Case{"lossy", lossy, 1500}}) {
    SCOPED_TRACE(k.name);
    Pair p(71, k.link);
    settle(p);
    Exchanges x{p, k.total, 40};
    ASSERT_TRUE(p.run_until([&] { return x.work(); }, std::chrono::seconds(600)));
    EXPECT_EQ(x.wrong, 0);
    // Far more streams than the peer's limit of 100 went through, and the records stayed bounded
    // by what was in progress at once.
    EXPECT_LE(x.max_records, 3u * 40u);
    p.run_until([] { return false; }, std::chrono::seconds(2));
    EXPECT_EQ(ConnectionTestAccess::stream_records(*p.client), 0u);
    EXPECT_EQ(ConnectionTestAccess::stream_records(*p.server), 0u);
    ASSERT_TRUE(p.established());
    // Each forgotten stream gave the peer back exactly one stream of credit: 100 more, no more.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(p.client->open_stream(true)) << i;
    EXPECT_FALSE(p.client->open_stream(true));
  }
}

TEST(QuicConnection, StreamsEndedByResetOrStopGiveTheirCreditBackOnceForgotten) {
  ConnectionConfig config;
  config.max_concurrent_bidi_streams = 2;
  Pair p(72, {}, config);
  settle(p);
  Connection& c = *p.client;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::optional<std::uint64_t> id;
    ASSERT_TRUE(p.run_until([&] { return (id = c.open_stream(true)).has_value(); }, std::chrono::seconds(5)));
    c.write(*id, pattern(3000));
    std::optional<std::uint64_t> sid;
    ASSERT_TRUE(p.run_until([&] { return (sid = p.server->accept_stream(true)).has_value(); }));
    Connection& s = *p.server;
    if (round % 2 == 0) {
      c.reset_stream(*id, 7);  // the client abandons its request
      ASSERT_TRUE(p.run_until([&] { return s.stream_reset(*sid) == 7u; }));
    } else {
      s.stop_sending(*sid, 9);  // the server refuses it
      ASSERT_TRUE(p.run_until([&] { return c.stream_stopped(*id) == 9u; }));
    }
    c.release_send(*id);
    s.finish(*sid);
    s.release_send(*sid);
    s.release_recv(*sid);
    Bytes sink;
    ASSERT_TRUE(p.run_until([&] {
      c.read(*id, sink, 100);
      return c.read_finished(*id);
    }));
    c.release_recv(*id);
  }
  // Twelve streams through a limit of two: the ended ones made room although none was read to its end.
  p.run_until([] { return false; }, std::chrono::seconds(1));
  EXPECT_EQ(ConnectionTestAccess::stream_records(c), 0u);
  EXPECT_EQ(ConnectionTestAccess::stream_records(*p.server), 0u);
  EXPECT_TRUE(c.open_stream(true));
  EXPECT_TRUE(c.open_stream(true));
  EXPECT_FALSE(c.open_stream(true));
}

TEST(QuicConnection, LateFramesForForgottenStreamsAreIgnored) {
  Pair p(73);
  settle(p);
  Exchanges x{p, 8, 8};
  ASSERT_TRUE(p.run_until([&] { return x.work(); }));
  auto uni = p.client->open_stream(false);  // stream 2: the client's send-only stream
  ASSERT_TRUE(uni);
  p.client->write(*uni, pattern(10));
  p.client->finish(*uni);
  p.client->release_send(*uni);
  std::optional<std::uint64_t> suni;
  ASSERT_TRUE(p.run_until([&] { return (suni = p.server->accept_stream(false)).has_value(); }));
  Bytes sink;
  ASSERT_TRUE(p.run_until([&] {
    p.server->read(*suni, sink, 100);
    return p.server->read_finished(*suni);
  }));
  p.server->release_recv(*suni);
  p.run_until([] { return false; }, std::chrono::seconds(1));
  ASSERT_EQ(ConnectionTestAccess::stream_records(*p.client), 0u);
  ASSERT_EQ(ConnectionTestAccess::stream_records(*p.server), 0u);

  // Every kind of stream frame, both ways, for streams both ends forgot: ignored, nothing reopens.
  const Bytes data = pattern(20);
  for (Connection* from : {p.client.get(), p.server.get()}) {
    ConnectionTestAccess::queue_frame(*from, StreamFrame{0, 0, data, true});
    ConnectionTestAccess::queue_frame(*from, StreamFrame{4, 1000, data, false});
    ConnectionTestAccess::queue_frame(*from, ResetStreamFrame{8, 3, 5000});
    ConnectionTestAccess::queue_frame(*from, StopSendingFrame{12, 3});
    ConnectionTestAccess::queue_frame(*from, MaxStreamDataFrame{16, 1 << 20});
    ConnectionTestAccess::queue_frame(*from, StreamDataBlockedFrame{20, 10});
  }
  ConnectionTestAccess::queue_frame(*p.client, StreamFrame{2, 10, data, true});  // the finished uni stream
  p.run_until([] { return false; }, std::chrono::seconds(1));
  ASSERT_TRUE(p.established());
  EXPECT_EQ(ConnectionTestAccess::stream_records(*p.client), 0u);
  EXPECT_EQ(ConnectionTestAccess::stream_records(*p.server), 0u);
  EXPECT_FALSE(p.server->accept_stream(true));
  EXPECT_FALSE(p.server->accept_stream(false));
  EXPECT_FALSE(p.client->accept_stream(true));

  // Data for the client's own send-only stream is still a stream state error, forgotten or not.
  ConnectionTestAccess::queue_frame(*p.server, StreamFrame{2, 0, data, false});
  ASSERT_TRUE(p.run_until([&] { return p.client->state() != ConnectionState::Established; }));
  ASSERT_TRUE(p.client->close_reason());
  EXPECT_EQ(p.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::StreamStateError));
}

TEST(QuicConnection, RetirementsOwedToAPeerThatWithholdsAcknowledgementsAreBounded) {
  auto token = [](std::uint8_t b) {
    StatelessResetToken t{};
    t.fill(b);
    return t;
  };
  // With acknowledgements flowing, a server that keeps rotating its ids is followed indefinitely.
  Pair p(74);
  settle(p);
  for (std::uint8_t i = 1; i <= 60; ++i) {
    ConnectionTestAccess::issue_retiring_earlier(*p.server, cid(static_cast<std::uint8_t>(0x60 + i)), token(i));
    p.run_until([] { return false; }, milliseconds(100));
    ASSERT_TRUE(p.established()) << int(i);
    EXPECT_LE(ConnectionTestAccess::unacked_retirements(*p.client), 2u);
  }
  EXPECT_EQ(transfer(p, pattern(5000)), pattern(5000));  // still talking, with the latest id

  // A server that never acknowledges the client's retirements: beyond twice the client's
  // active_connection_id_limit (4) the client closes with CONNECTION_ID_LIMIT_ERROR.
  Pair q(75);
  settle(q);
  LinkConditions cut;
  cut.cut = true;
  q.net.set_link(kClientAddr, kServerAddr, cut);
  for (std::uint8_t i = 1; i <= 9; ++i) {
    ASSERT_EQ(q.client->state(), ConnectionState::Established) << int(i);
    EXPECT_EQ(ConnectionTestAccess::unacked_retirements(*q.client), i - 1u);
    ConnectionTestAccess::issue_retiring_earlier(*q.server, cid(static_cast<std::uint8_t>(0x60 + i)), token(i));
    q.run_until([] { return false; }, milliseconds(100));
  }
  ASSERT_TRUE(q.client->close_reason());
  EXPECT_EQ(q.client->close_reason()->kind, CloseReason::Kind::TransportError);
  EXPECT_EQ(q.client->close_reason()->code, static_cast<std::uint64_t>(TransportErrorCode::ConnectionIdLimitError));
}

}  // namespace
}  // namespace platform::quic

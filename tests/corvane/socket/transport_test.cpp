/*
 * Checks the adapter between the QUIC driver and the socket's transports: receiving, sending, the
 * choice of a sender, and the queries the driver makes. Most tests build a `Rig`, script what its
 * relay and custom doubles do, call the adapter, and then look at the result together with
 * counters, captured log lines and recorded sends. Mapped addresses tie the two directions
 * together, since the tables in the socket record turn relay and custom paths into IPv6 addresses
 * and back. Real loopback sockets are used where bytes have to travel. The dispatch tests build
 * senders directly, without an adapter, and a last test covers the shutdown state.
 */
#include "corvane/socket/transport.h"

#include <poll.h>

#include <gtest/gtest.h>

#include "corvane/secret_key.h"
#include "support/log/captured_log.h"
#include "transport_doubles.h"

namespace corvane::socket {
namespace {

namespace udp = platform::udp;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::error::IoKind;
using platform::log::Level;
using test_support::CapturedLog;
using testing::Datagram;
using testing::Fail;
using testing::Pending;
using testing::PollLog;
using testing::ReadyEmpty;
using testing::ScriptedCustomTransport;
using testing::ScriptedRelayTransport;
using testing::SendOutcome;
using tr::ip::IpTransportConfig;

// Expects a numeric address, as `make_address` does no name lookup and throws on text it can't
// parse.
udp::Endpoint ep(const char* ip, std::uint16_t port) { return udp::Endpoint(asio::ip::make_address(ip), port); }
RelayUrl url(const char* text) { return RelayUrl::parse(text).value(); }
CustomAddr custom_addr(std::uint64_t id, std::uint8_t byte) {
  return CustomAddr{id, CustomAddrBytes::from_bytes(std::vector<std::uint8_t>{byte})};
}

// Port 0 lets the system pick a free port, so several rigs can exist side by side; tests read the
// real port from `local_addr()`. The IPv6 form has an additional scope field before the port.
IpTransportConfig lo4() { return IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false}; }
IpTransportConfig lo6() { return IpTransportConfig::V6{{asio::ip::make_address_v6("::1"), 128}, 0, 0, true, false}; }

// An adapter over chosen transports, with its socket record and remote-actor table.
struct Rig {
  // Shared by the scripted transports of the rig, so the order of polls across relay and custom
  // ones ends up in a single list.
  std::shared_ptr<PollLog> polls = std::make_shared<PollLog>();
  remote_map::RemoteActors actors;
  // Non-owning pointers, valid as long as `adapter` lives, which owns the transports. Tests use
  // them to push scripts and to read the recorded sends.
  std::vector<ScriptedRelayTransport*> relays;
  std::vector<ScriptedCustomTransport*> customs;
  std::shared_ptr<Socket> sock;
  std::unique_ptr<Transport> adapter;

  // Binds the real IP sockets first, then appends the doubles to the same `Transports`. The
  // doubles must be in place before the watches are taken and before `t` is moved into the
  // adapter. With the default arguments the rig has no transport at all.
  explicit Rig(std::vector<IpTransportConfig> ips = {}, int relay_count = 0, std::vector<std::size_t> custom_segments = {},
               SendOutcome relay_send = SendOutcome::Sent, SendOutcome custom_send = SendOutcome::Sent) {
    std::vector<tr::TransportConfigEntry> configs;
    for (auto& c : ips) configs.push_back({c});
    auto metrics = std::make_shared<Metrics>();
    tr::Transports t = tr::bind_sockets(configs, {}, metrics, platform::async::CancellationToken()).value();
    for (int i = 0; i < relay_count; ++i) {
      // Names count from 1, so `relays[0]` shows up in the poll log as "R1".
      auto r = std::make_unique<ScriptedRelayTransport>("R" + std::to_string(i + 1), polls, relay_send);
      relays.push_back(r.get());
      t.relay.push_back(std::move(r));
    }
    // Custom transport i gets id i + 1 and the single address byte i. For example, `customs[1]`
    // has id 2, which is the id a destination must carry to be sent through it. Its entry in
    // `custom_segments` is the segment limit it reports.
    for (std::size_t i = 0; i < custom_segments.size(); ++i) {
      auto c = std::make_unique<ScriptedCustomTransport>("C" + std::to_string(i + 1), polls,
                                                         custom_addr(i + 1, static_cast<std::uint8_t>(i)), custom_send,
                                                         custom_segments[i]);
      customs.push_back(c.get());
      t.custom.push_back(std::move(c));
    }
    sock = std::make_shared<Socket>(actors.read_only(), mapped_addrs::MappedAddrs{}, t.local_addrs_watch(),
                                    t.home_relay_watch());
    sock->metrics.socket = metrics;  // every IP transport holds the socket's metrics
    adapter = std::make_unique<Transport>(sock, std::move(t));
  }
  Metrics& m() { return *sock->metrics.socket; }
};

std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 0xab); }

// ---------------------------------------------------------------------------------------------
// Receiving

TEST(TransportRecv, PollsInAnOrderThatAlternatesPerCall) {
  // No scripts are set, so both relays and both customs are pending and the first two calls visit
  // the full list. An even counter walks it backwards, customs before relays; an odd one walks it
  // forwards. The alternation keeps one busy transport from permanently starving those behind it.
  Rig rig({}, 2, {64, 64});
  std::vector<std::uint8_t> buf(2000);
  auto first = rig.adapter->try_recv(buf);  // counter 0: even
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), IoKind::WouldBlock);
  EXPECT_EQ(rig.polls->take(), (std::vector<std::string>{"C2", "C1", "R2", "R1"}));
  (void)rig.adapter->try_recv(buf);
  EXPECT_EQ(rig.polls->take(), (std::vector<std::string>{"R1", "R2", "C1", "C2"}));
  // The first that delivers wins; the rest are not polled.
  rig.relays[1]->script.push_back(Datagram{bytes(10), 10, tr::PathAddr::relay(url("https://r.example/"), rig.relays[1]->id), {}});
  // The third call has counter 2, so the order is backwards again. R2 holds the datagram, and R1,
  // which would come next, is missing from the log.
  auto got = rig.adapter->try_recv(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(rig.polls->take(), (std::vector<std::string>{"C2", "C1", "R2"}));
}

// A call in which each transport fails is first reported as an empty success, so the caller simply
// tries again. After n such calls in a row the log says 8 - n remaining, and the eighth turns into
// an error.
TEST(TransportRecv, EightCallsInARowWithEveryTransportFailingEndTheEndpoint) {
  CapturedLog log("corvane::socket::transports=debug");
  Rig rig({}, 1, {64});
  std::vector<std::uint8_t> buf(2000);
  // A script entry serves one poll, so both failures have to be queued again before each call.
  auto fail_both = [&] {
    rig.relays[0]->script.push_back(Fail{});
    rig.customs[0]->script.push_back(Fail{"custom failed"});
  };
  for (int i = 1; i <= 7; ++i) {
    fail_both();
    auto r = rig.adapter->try_recv(buf);
    ASSERT_TRUE(r) << i;
    // Length 0 is not a datagram: it is how the adapter hides a total failure from the driver
    // while retries remain.
    EXPECT_EQ(r->len, 0u);  // try again
  }
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports", "All transports failed to receive (7 remaining)"));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports", "All transports failed to receive (1 remaining)"));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports", "recv error: custom failed"));
  EXPECT_FALSE(log.contains(Level::Warn, "corvane::socket::transports", "All transports failed"));
  // The count isn't reset by reporting the error, so the ninth call fails like the eighth and logs
  // a second warning.
  for (int i = 0; i < 2; ++i) {  // the eighth and every one after it
    fail_both();
    auto r = rig.adapter->try_recv(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::NetworkDown);
    EXPECT_EQ(r.error().message(), "All transports failed to receive");
  }
  std::size_t warnings = 0;
  for (const auto& e : log.events())
    if (e.level == Level::Warn && e.message == "All transports failed to receive. QUIC endpoint will be shutdown.") {
      EXPECT_TRUE(e.fields.empty());
      ++warnings;
    }
  EXPECT_EQ(warnings, 2u);

  // One transport that does not fail resets the count.
  rig.relays[0]->script.push_back(Fail{});  // the custom one is pending
  // One failed and one pending transport make the call pending, not failed, because the pending
  // one may still deliver.
  EXPECT_FALSE(rig.adapter->try_recv(buf).has_value());  // WouldBlock
  EXPECT_EQ(rig.adapter->transports().consecutive_total_recv_failures, 0u);
  // Seven tolerated failures in a row prove the restart: with the old count still in place, the
  // first of them would already have returned the error.
  for (int i = 0; i < 7; ++i) {
    fail_both();
    ASSERT_TRUE(rig.adapter->try_recv(buf)) << i;
  }
  // Ready with nothing from one, pending from the other: try again, and the count restarts.
  rig.relays[0]->script.push_back(ReadyEmpty{});
  // The count stands at 7 here, so one more total failure would end the endpoint. A ready
  // transport without data is enough to clear it.
  auto empty = rig.adapter->try_recv(buf);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len, 0u);
  EXPECT_EQ(rig.adapter->transports().consecutive_total_recv_failures, 0u);
}

// With nothing to poll there is nothing pending either, so an empty set follows the same path as a
// set where each transport fails: seven empty successes, then the error.
TEST(TransportRecv, NoTransportAtAllCountsAsATotalFailure) {
  Rig rig;
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(rig.adapter->try_recv(buf));
  auto r = rig.adapter->try_recv(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::NetworkDown);
}

TEST(TransportRecv, CountsDatagramsByStrideAndMapsRelayAndCustomSources) {
  CapturedLog log("corvane::socket=trace");
  Rig rig({}, 1, {64});
  std::vector<std::uint8_t> buf(70000);
  const EndpointId peer = SecretKey::generate().public_key();
  auto& relay = *rig.relays[0];
  auto& cust = *rig.customs[0];
  // The source a relay reports is a pair of URL and endpoint id. QUIC needs an IP address, so the
  // adapter hands out a mapped one for the pair.
  const tr::PathAddr via = tr::PathAddr::relay(url("https://relay.example/"), peer);

  relay.script.push_back(Datagram{bytes(3000), 1200, via, {}});
  auto gro = rig.adapter->try_recv(buf);  // even: customs first, then relays
  ASSERT_TRUE(gro);
  EXPECT_EQ(gro->len, 3000u);
  // 3000 bytes at a stride of 1200 are datagrams of 1200, 1200 and 600 bytes, so the count rises
  // by 3, while the GRO counter counts the buffer once.
  EXPECT_EQ(rig.m().recv_datagrams.get(), 3u);
  EXPECT_EQ(rig.m().recv_gro_datagrams.get(), 1u);
  EXPECT_EQ(rig.m().recv_data_relay.get(), 3000u);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket", "GRO datagram received"));
  // The adapter has already entered this pair in the table, so the lookup returns the address it
  // used and doesn't make a new one.
  const RelayMappedAddr mapped = rig.sock->mapped_addrs.relay_addrs.get_or_create(tr::RelayPath{via.as_relay()->url, peer});
  EXPECT_EQ(gro->source, udp::Endpoint(mapped.ip(), 12345));

  relay.script.push_back(Datagram{bytes(1200), 1200, via, {}});
  auto one = rig.adapter->try_recv(buf);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->source, gro->source);  // the same pair, the same address
  // Length equals stride, so this buffer holds one datagram: the total goes from 3 to 4 and the
  // GRO counter stays at 1.
  EXPECT_EQ(rig.m().recv_datagrams.get(), 4u);
  EXPECT_EQ(rig.m().recv_gro_datagrams.get(), 1u);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket", "datagram received"));

  // Stride 0 with a length: the content is ignored, the datagram still counted and returned.
  const CustomAddr from = custom_addr(9, 9);
  const CustomAddr to = custom_addr(1, 0);
  // The stride is used to split a buffer, and 0 can't split anything. The length is therefore
  // reported as 0, but the addresses are still mapped: `from` becomes the source and `to` the
  // destination IP.
  cust.script.push_back(Datagram{bytes(100), 0, tr::PathAddr::custom(from), to});
  auto zero = rig.adapter->try_recv(buf);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->len, 0u);
  EXPECT_EQ(rig.m().recv_datagrams.get(), 5u);
  EXPECT_TRUE(log.contains(Level::Warn, "corvane::socket", "received datagram with stride=0 but len>0"));
  EXPECT_EQ(zero->source, rig.sock->mapped_addrs.custom_addrs.get_or_create(from).socket_addr());
  EXPECT_EQ(zero->destination_ip, udp::IpAddress(rig.sock->mapped_addrs.custom_addrs.get_or_create(to).ip()));
}

// Receives through the adapter until a datagram arrives (bounded).
platform::error::Result<udp::RecvMeta, platform::error::IoError> recv_one(Transport& t, std::vector<std::uint8_t>& buf,
                                                                           int fd) {
  // Waits up to 200 times 25 ms, about 5 seconds. Both WouldBlock and an empty success lead to
  // another round, while a different error is returned at once. The result of `poll` isn't needed,
  // since the next `try_recv` decides.
  for (int i = 0; i < 200; ++i) {
    auto r = t.try_recv(buf);
    if (r && r->len > 0) return r;
    if (!r && r.error().kind() != IoKind::WouldBlock) return r;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 25);
  }
  return tl::unexpected(platform::error::IoError(IoKind::TimedOut, "nothing arrived"));
}

TEST(TransportRecv, AnIpv4SourceComesInMappedFormAndCountsAsIpv4) {
  Rig rig({lo4()});
  const auto& ipt = rig.adapter->transports().ip.v4.at(0);
  // A plain socket outside the adapter acts as the remote, so the test knows the sender's true
  // address and port.
  auto peer = udp::UdpSocket::bind(ep("127.0.0.1", 0)).value();
  const std::vector<std::uint8_t> data(700, 1);
  ASSERT_TRUE(peer->try_send({ipt->local_addr().get(), std::nullopt, data, std::nullopt, std::nullopt}));
  std::vector<std::uint8_t> buf(70000);
  auto r = recv_one(*rig.adapter, buf, ipt->socket()->native_handle());
  ASSERT_TRUE(r) << r.error().message();
  // The driver sees the IPv6 form of the address, whereas `recv_infos` further down still holds
  // the plain IPv4 form. The byte counter follows the real family, not the form shown to the
  // driver.
  EXPECT_EQ(r->source, udp::to_ipv6_form(peer->local_addr().value()));
  EXPECT_EQ(r->source.address().to_string(), "::ffff:127.0.0.1");
  EXPECT_EQ(rig.m().recv_data_ipv4.get(), 700u);
  EXPECT_EQ(rig.m().recv_data_ipv6.get(), 0u);
  EXPECT_EQ(*rig.adapter->transports().recv_infos[0].remote.as_ip(), peer->local_addr().value());
}

TEST(TransportRecv, AfterCloseEveryCallIsPendingAndNoCounterMoves) {
  Rig rig({}, 1);
  // This failure must stay in the script unused: the closed check comes before the transports are
  // polled, so the poll log stays empty and the poll counter doesn't advance.
  rig.relays[0]->script.push_back(Fail{});
  rig.sock->shutdown.closed = true;
  std::vector<std::uint8_t> buf(2000);
  for (int i = 0; i < 10; ++i) {
    auto r = rig.adapter->try_recv(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::WouldBlock);
  }
  EXPECT_EQ(rig.adapter->transports().poll_recv_counter, 0u);
  EXPECT_TRUE(rig.polls->take().empty());
  EXPECT_EQ(rig.m().recv_datagrams.get(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Sending

udp::Transmit transmit_to(const udp::Endpoint& dst, std::span<const std::uint8_t> data,
                          std::optional<std::uint16_t> segment = std::nullopt,
                          std::optional<udp::IpAddress> src = std::nullopt) {
  // Holds a view of `data`, not a copy, so the buffer must live until the send is done.
  return udp::Transmit{dst, std::nullopt, data, segment, src};
}

// QUIC treats a lost datagram as normal and recovers by itself, so a failed transmit returns
// success and leaves a trace in the log only. An error is returned once the socket is closed.
TEST(TransportSend, EveryFailureIsLoggedAndReportedAsSent) {
  CapturedLog log("corvane::socket::transports=trace");
  Rig rig({}, 1, {}, SendOutcome::Pending);
  auto sender = rig.adapter->create_sender();
  const auto data = bytes(100);
  const EndpointId known = SecretKey::generate().public_key();
  // Registers the address but no actor, so the same `mixed` address serves the cases with a source
  // IP and without an actor, and later the sends into an inbox.
  const EndpointIdMappedAddr mixed = rig.sock->mapped_addrs.endpoint_addrs.get_or_create(known);
  const RelayMappedAddr relay = rig.sock->mapped_addrs.relay_addrs.get_or_create(tr::RelayPath{url("https://r.example/"), known});
  struct Case {
    const char* name;
    udp::Transmit t;
    Level level;
    const char* message;
  };
  // The prefix alone decides the kind of a destination: `fd15:70a:510b::` for endpoint ids, `:1::`
  // for relays and `:3::` for customs. The addresses ending in `ffff` have the right prefix but
  // were not entered in a table, so the lookup fails. The last case is an ordinary IPv4 address in
  // a rig without IP sockets.
  const Case cases[] = {
      {"unknown endpoint-id address", transmit_to(ep("fd15:70a:510b::ffff", 12345), data), Level::Error,
       "unknown NodeIdMappedAddr, dropped transmit"},
      {"endpoint-id transmit with a source IP", transmit_to(mixed.socket_addr(), data, std::nullopt, asio::ip::make_address("::1")),
       Level::Warn, "oops, flub didn't think this would happen"},
      {"no actor for the device", transmit_to(mixed.socket_addr(), data), Level::Debug,
       "RemoteStateActor inbox dropped message"},
      {"unknown relay address", transmit_to(ep("fd15:70a:510b:1::ffff", 12345), data), Level::Error,
       "unknown RelayMappedAddr, dropped transmit"},
      {"unknown custom address", transmit_to(ep("fd15:70a:510b:3::ffff", 12345), data), Level::Error,
       "unknown CustomMappedAddr, dropped transmit"},
      {"transport pending", transmit_to(relay.socket_addr(), data), Level::Trace, "transport pending, dropped transmit"},
      {"no transport fits", transmit_to(ep("192.0.2.1", 9), data), Level::Trace, "no valid transport available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case keeps a message logged by an earlier case from satisfying the
    // check.
    log.clear();
    auto r = sender->send(c.t);
    EXPECT_TRUE(r.has_value());
    EXPECT_TRUE(log.contains(c.level, "corvane::socket::transports", c.message));
  }
  // A device's actor with a full inbox drops the datagram too.
  auto [inbox, inbox_rx] = platform::async::channel<remote_map::RemoteStateMessage>(1);
  // The socket record received only a read-only view of this table, yet it sees an entry added
  // afterwards, so the next send finds the actor.
  rig.actors.insert(known, inbox);
  log.clear();
  ASSERT_TRUE(sender->send(transmit_to(mixed.socket_addr(), data)));
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::transports", "sent transmit"));
  auto queued = inbox_rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->debug(), "SendDatagram(..)");
  const auto& dg = std::get<remote_map::RemoteStateMessage::SendDatagram>(queued->value);
  EXPECT_EQ(dg.transmit.contents, data);  // an owned copy
  ASSERT_TRUE(dg.sender);
  // The inbox has a single slot, which `try_recv` emptied above. This send fills it again, so the
  // following one has no room and is dropped.
  ASSERT_TRUE(sender->send(transmit_to(mixed.socket_addr(), data)));
  log.clear();
  ASSERT_TRUE(sender->send(transmit_to(mixed.socket_addr(), data)));  // the inbox is full now
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports", "RemoteStateActor inbox dropped message"));

  // A failing transport: DEBUG with the error's text.
  Rig closed({}, 1, {}, SendOutcome::Closed);
  const RelayMappedAddr r2 =
      closed.sock->mapped_addrs.relay_addrs.get_or_create(tr::RelayPath{url("https://r.example/"), known});
  log.clear();
  // Differs from the pending case in level and text: here the transport returned an error, which
  // is logged at debug level with its message.
  ASSERT_TRUE(closed.adapter->create_sender()->send(transmit_to(r2.socket_addr(), data)));
  EXPECT_TRUE(log.contains(Level::Debug, "corvane::socket::transports", "dropped transmit: channel to actor is closed"));

  // After close every send fails.
  rig.sock->shutdown.closed = true;
  // The same destination was dropped with a success result in the table above. After closing, the
  // driver gets an error instead, before a destination is chosen.
  auto after = sender->send(transmit_to(ep("192.0.2.1", 9), data));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), IoKind::NotConnected);
  EXPECT_EQ(after.error().message(), "connection closed");
}

TEST(TransportSend, RelayAndCustomDestinationsGoToTheMatchingSender) {
  Rig rig({}, 2, {64, 64});
  auto sender = rig.adapter->create_sender();
  const EndpointId peer = SecretKey::generate().public_key();
  const auto data = bytes(2500);
  const RelayMappedAddr relay = rig.sock->mapped_addrs.relay_addrs.get_or_create(tr::RelayPath{url("https://r.example/"), peer});
  // Both relays are able to send, and a relay is not picked by URL: the senders are tried in
  // order, and the second is left alone once the first accepts.
  ASSERT_TRUE(sender->send(transmit_to(relay.socket_addr(), data, 1200)));
  EXPECT_EQ(rig.relays[0]->sends->items.size(), 1u);  // the first relay sender took it
  EXPECT_TRUE(rig.relays[1]->sends->items.empty());

  // A custom destination, from a custom source: the local side is the custom address it stands for.
  const CustomAddr to = custom_addr(2, 7);
  const CustomAddr from = custom_addr(2, 8);
  const auto cm = rig.sock->mapped_addrs.custom_addrs.get_or_create(to);
  const auto local = rig.sock->mapped_addrs.custom_addrs.get_or_create(from);
  // The source is given as a mapped IP and must be translated back to the custom address before it
  // reaches the transport. The recorded path, source before destination, proves that translation.
  ASSERT_TRUE(sender->send(transmit_to(cm.socket_addr(), data, std::nullopt, udp::IpAddress(local.ip()))));
  ASSERT_EQ(rig.customs[1]->sends->items.size(), 1u);  // the one whose id matches
  EXPECT_EQ(rig.customs[1]->sends->items[0].path, from.display() + "->" + to.display());
  EXPECT_TRUE(rig.customs[0]->sends->items.empty());
}

TEST(TransportSend, ASegmentedTransmitIsLoggedWithItsDatagramCount) {
  CapturedLog log("corvane::socket::transports=trace");
  Rig rig({}, 1);
  const EndpointId peer = SecretKey::generate().public_key();
  const RelayMappedAddr relay = rig.sock->mapped_addrs.relay_addrs.get_or_create(tr::RelayPath{url("https://r.example/"), peer});
  // 2500 bytes in segments of 1200 make 1200, 1200 and 100, hence a count of 3 in the log. The
  // temporary buffer lives until the end of this statement, which covers the whole send.
  ASSERT_TRUE(rig.adapter->create_sender()->send(transmit_to(relay.socket_addr(), bytes(2500), 1200)));
  bool found = false;
  for (const auto& e : log.events())
    if (e.message == "sent transmit" && e.field("datagram_count") == "3" && e.field("len") == "2500") found = true;
  EXPECT_TRUE(found);
}

TEST(TransportSend, AnIpv4MappedDestinationGoesOutOnTheIpv4Socket) {
  Rig rig({lo4(), lo6()});
  auto peer = udp::UdpSocket::bind(ep("127.0.0.1", 0)).value();
  const auto data = bytes(300);
  auto sender = rig.adapter->create_sender();
  // Both families have a socket here. The `::ffff:` form has to be recognised as IPv4, or the
  // datagram would be handed to the IPv6 socket.
  ASSERT_TRUE(sender->send(transmit_to(udp::to_ipv6_form(peer->local_addr().value()), data)));
  EXPECT_EQ(rig.m().send_ipv4.get(), 300u);
  EXPECT_EQ(rig.m().send_ipv6.get(), 0u);
  pollfd p{peer->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  std::vector<std::uint8_t> buf(2000);
  auto got = peer->try_recv(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->len, 300u);
}

// The dispatch rules of TransportsSender::poll_send, on senders whose sockets are never used.
TEST(TransportsSenderDispatch, PicksTheFirstValidSenderOrTheFamilysDefault) {
  using tr::ip::IpSender;
  auto metrics = std::make_shared<Metrics>();
  // Shorthand for a sender's configuration, where `p` is the prefix length and `d` marks it as the
  // family's default.
  auto cfg4 = [](const char* a, std::uint8_t p, bool d = false) {
    return IpTransportConfig(IpTransportConfig::V4{{asio::ip::make_address_v4(a), p}, 0, false, d});
  };
  auto cfg6 = [](const char* a, std::uint8_t p, std::uint32_t scope, bool d = false) {
    return IpTransportConfig(IpTransportConfig::V6{{asio::ip::make_address_v6(a), p}, scope, 0, false, d});
  };
  struct Case {
    const char* name;
    IpTransportConfig config;
    std::optional<udp::IpAddress> src;
    udp::Endpoint dst;
    bool valid;
  };
  // Scope id 7 is part of the address and decides the two link-local cases. `fe80::1` lies outside
  // `2001:db8::/64`, so the network prefix can't be what makes it valid.
  const auto link_local = udp::Endpoint(asio::ip::address_v6(asio::ip::make_address_v6("fe80::1").to_bytes(), 7), 9);
  const Case cases[] = {
      {"inside the network", cfg4("10.0.0.5", 24), std::nullopt, ep("10.0.0.9", 1), true},
      {"outside the network", cfg4("10.0.0.5", 24), std::nullopt, ep("10.0.1.9", 1), false},
      {"prefix 0 takes everything", cfg4("0.0.0.0", 0), std::nullopt, ep("198.51.100.7", 1), true},
      {"other family", cfg4("0.0.0.0", 0), std::nullopt, ep("2001:db8::1", 1), false},
      {"mapped form counts as IPv4", cfg4("0.0.0.0", 0), std::nullopt, ep("::ffff:198.51.100.7", 1), true},
      {"link-local with the configured scope", cfg6("2001:db8::", 64, 7), std::nullopt, link_local, true},
      {"link-local with another scope", cfg6("2001:db8::", 64, 8), std::nullopt, link_local, false},
      {"source bound exactly", cfg4("10.0.0.5", 24), asio::ip::make_address("10.0.0.5"), ep("192.0.2.1", 1), true},
      {"source on an unspecified sender", cfg4("0.0.0.0", 0), asio::ip::make_address("10.9.9.9"), ep("192.0.2.1", 1), true},
      {"source the sender is not bound to", cfg4("10.0.0.5", 24), asio::ip::make_address("10.0.0.6"), ep("10.0.0.9", 1), false},
      {"source of the other family", cfg4("0.0.0.0", 0), asio::ip::make_address("::1"), ep("192.0.2.1", 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A null socket is enough, since the check needs only the configuration.
    IpSender s(c.config, nullptr, metrics);
    EXPECT_EQ(s.is_valid_send_addr(c.src, c.dst), c.valid);
  }
}

TEST(TransportsSenderDispatch, RelayAndCustomPendingAndFallbacks) {
  CapturedLog log("corvane::socket::transports=trace");
  const EndpointId peer = SecretKey::generate().public_key();
  const tr::NetworkPath relay_path = tr::NetworkPath::Relay{url("https://r.example/"), peer};
  const std::vector<std::uint8_t> data(50, 1);
  const udp::Transmit t{ep("::1", 1), std::nullopt, data, std::nullopt, std::nullopt};
  auto polls = std::make_shared<PollLog>();
  auto log_a = std::make_shared<testing::SendLog>();
  auto log_b = std::make_shared<testing::SendLog>();
  // Builds a sender set without IP senders. The first relay sender records into `log_a` and later
  // ones into `log_b`, so the log that grew tells which one took the transmit. The custom senders
  // have id 5, which the destination below must match.
  auto make = [&](std::vector<SendOutcome> relays, std::vector<SendOutcome> customs) {
    std::vector<std::unique_ptr<tr::RelaySender>> rs;
    for (auto o : relays) rs.push_back(std::make_unique<testing::ScriptedRelaySender>(o, rs.empty() ? log_a : log_b));
    std::vector<std::unique_ptr<tr::CustomSender>> cs;
    for (auto o : customs) cs.push_back(std::make_unique<testing::ScriptedCustomSender>(5, o, log_a));
    return tr::TransportsSender({}, std::move(rs), std::move(cs), 1);
  };
  // The first relay sender is full: the second takes it.
  auto s = make({SendOutcome::Pending, SendOutcome::Sent}, {});
  // The result has two layers: an empty outer value means pending, and the inner one carries
  // success or an error. `r && *r` thus asks for finished without an error.
  auto r = s.poll_send(nullptr, relay_path, t);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(log_b->items.size(), 1u);
  // All relay senders pending: pending.
  auto pending = make({SendOutcome::Pending}, {});
  // A busy relay is worth waiting for, so this is the one case here that leaves the outer value
  // empty.
  EXPECT_FALSE(pending.poll_send(nullptr, relay_path, t).has_value());
  // No relay sender: dropped, reported as sent.
  log.clear();
  // With no relay sender at all, waiting would never end. The transmit is dropped and reported as
  // done, so the driver can go on.
  auto none = make({}, {});
  auto dropped = none.poll_send(nullptr, relay_path, t);
  ASSERT_TRUE(dropped && *dropped);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::transports", "no valid transport available"));
  // The only valid custom sender is pending: dropped too, not pending.
  log.clear();
  // Unlike a relay, a custom sender that can't take the datagram now doesn't hold up the caller:
  // the transmit falls through to the same drop as when no sender fits.
  auto custom = make({}, {SendOutcome::Pending});
  auto c = custom.poll_send(nullptr, tr::NetworkPath::Custom{custom_addr(5, 1), std::nullopt}, t);
  ASSERT_TRUE(c && *c);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::transports", "no valid transport available"));
  // An IP destination without any IP sender of its family.
  log.clear();
  auto ip = none.poll_send(nullptr, tr::NetworkPath::Ip{ep("192.0.2.1", 7842), std::nullopt}, t);
  ASSERT_TRUE(ip && *ip);
  EXPECT_TRUE(log.contains(Level::Trace, "corvane::socket::transports", "no valid transport available"));
}

TEST(TransportsSenderDispatch, AnUnboundSourceFallsBackToTheMarkedDefault) {
  // Both sockets on loopback; the configurations claim other networks, so only the rules decide.
  auto metrics = std::make_shared<Metrics>();
  auto peer = udp::UdpSocket::bind(ep("127.0.0.1", 0)).value();
  auto sock_a = std::shared_ptr<udp::UdpSocket>(udp::UdpSocket::bind(ep("127.0.0.1", 0)).value());
  auto sock_b = std::shared_ptr<udp::UdpSocket>(udp::UdpSocket::bind(ep("127.0.0.1", 0)).value());
  tr::IpTransportsSender ips;
  ips.v4.emplace_back(IpTransportConfig::V4{{asio::ip::make_address_v4("10.0.0.5"), 24}, 0, false, false}, sock_a, metrics);
  ips.v4.emplace_back(IpTransportConfig::V4{{asio::ip::make_address_v4("10.1.0.5"), 24}, 0, false, true}, sock_b, metrics);
  // The index has to name the entry marked as default by hand, because the struct is filled
  // directly here. It points at the second entry so that falling back to the first one would be
  // noticed.
  ips.default_v4_index = 1;
  tr::TransportsSender s(std::move(ips), {}, {}, 1);
  const std::vector<std::uint8_t> data(40, 2);
  const auto dst = peer->local_addr().value();
  // No sender is valid for 127.0.0.1 (outside both networks): the default sends, from the given
  // local IP (loopback, so it really goes out).
  auto r = s.poll_send(nullptr, tr::NetworkPath::Ip{dst, asio::ip::make_address("127.0.0.1")},
                       udp::Transmit{dst, std::nullopt, data, std::nullopt, std::nullopt});
  ASSERT_TRUE(r && *r);
  pollfd p{peer->native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  std::vector<std::uint8_t> buf(2000);
  auto got = peer->try_recv(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(udp::from_ipv6_form(got->source), sock_b->local_addr().value());
  EXPECT_EQ(metrics->send_ipv4.get(), 40u);
}

// ---------------------------------------------------------------------------------------------
// The adapter's queries

// Which remotes the QUIC layer may dial over the adapter: mapped addresses whatever the families,
// plain IPv6 only with an IPv6 socket. (An IPv4-only adapter once refused the mapped address of
// every device, as its local address is in the ::ffff: form.)
TEST(TransportAdapter, ReachesMappedAddressesWhateverTheFamiliesOfItsSockets) {
  const udp::Endpoint device = ep("fd15:70a:510b:0:0:0:0:7", 12345);
  const udp::Endpoint relay_path = ep("fd15:70a:510b:1:0:0:0:7", 12345);
  const udp::Endpoint plain6 = ep("2001:db8::1", 9);
  const udp::Endpoint plain4 = ep("::ffff:192.0.2.1", 9);
  struct Case {
    const char* name;
    std::vector<IpTransportConfig> ips;
    int relays;
    bool plain6;
  };
  // The last field is the expected answer for the plain IPv6 address, the only one of the five
  // probed addresses whose answer depends on the rig.
  const Case cases[] = {
      {"IPv4 only", {lo4()}, 0, false},
      {"IPv6 only", {lo6()}, 0, true},
      {"both", {lo4(), lo6()}, 0, true},
      {"relay only", {}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mapped addresses don't need an IP socket, because they stand for paths that the adapter
    // resolves itself, so they are reachable with relays alone.
    Rig rig(c.ips, c.relays);
    EXPECT_TRUE(rig.adapter->reaches(device));
    EXPECT_TRUE(rig.adapter->reaches(relay_path));
    EXPECT_EQ(rig.adapter->reaches(plain6), c.plain6);
    EXPECT_TRUE(rig.adapter->reaches(plain4));
    // Holds in the rigs without an IPv4 socket as well. A true answer therefore doesn't promise
    // that a datagram gets out; on sending, one that no transport fits is dropped.
    EXPECT_TRUE(rig.adapter->reaches(ep("192.0.2.1", 9)));
  }
}

// The relay statuses, one entry per relay transport, follow what each publishes.
TEST(TransportAdapter, RelayStatusWatchJoinsEveryRelayTransportsStatus) {
  Rig none;
  EXPECT_TRUE(none.adapter->transports().relay_status_watch().get().empty());
  Rig rig({}, 2);
  auto w = rig.adapter->transports().relay_status_watch();
  // The list has an entry per relay from the start, empty until that relay publishes. Positions
  // follow the order of the transports, so a status can be matched to its relay by index.
  EXPECT_EQ(w.get(), (std::vector<std::optional<tr::RelayStatus>>{std::nullopt, std::nullopt}));
  EXPECT_FALSE(w.has_changed());
  const tr::RelayStatus connected{url("https://two.example/"), {tr::RelayState::Kind::Connected, nullptr}};
  rig.relays[1]->home.set(connected);
  EXPECT_TRUE(w.has_changed());
  // Only the second relay published, so the first entry stays empty and doesn't vanish from the
  // list. Reading this way also marks the new value as seen.
  EXPECT_EQ(w.get_and_mark_seen(), (std::vector<std::optional<tr::RelayStatus>>{std::nullopt, connected}));
}

TEST(TransportAdapter, LocalAddressAndOffloadLimits) {
  {
    Rig both({lo4(), lo6()});
    const auto v6 = both.adapter->transports().ip.v6.at(0)->local_addr().get();
    // With sockets of both families, the IPv6 address is the one reported.
    EXPECT_EQ(both.adapter->local_addr().value(), v6);
  }
  {
    Rig only4({lo4()});
    const auto v4 = only4.adapter->transports().ip.v4.at(0)->local_addr().get();
    const auto got = only4.adapter->local_addr().value();
    // An IPv4 address is reported in IPv6 form with its port unchanged, matching the form in which
    // received sources are shown to the driver.
    EXPECT_EQ(got.address().to_string(), "::ffff:127.0.0.1");
    EXPECT_EQ(got.port(), v4.port());
  }
  {
    Rig relay_only({}, 1);
    // Without IP sockets there is no real address to give, so a fixed one from the endpoint-id
    // range is returned. It stays the same after a home relay is set below; the relay appears in
    // the socket's address watches instead.
    EXPECT_EQ(relay_only.adapter->local_addr().value(), ep("fd15:70a:510b:0:ffff:ffff:ffff:ffff", 12345));
    relay_only.relays[0]->home.set(tr::RelayStatus{url("https://home.example/"), {}});
    EXPECT_EQ(relay_only.adapter->local_addr().value(), ep("fd15:70a:510b:0:ffff:ffff:ffff:ffff", 12345));
    EXPECT_EQ(relay_only.sock->local_addrs_watch.get().size(), 1u);  // the home relay is a local address
    EXPECT_EQ(relay_only.sock->home_relay_watch.get(), url("https://home.example/"));
  }
  {
    Rig nothing;
    // A rig without transports has no address at all, which is an error and not a fixed stand-by
    // address. The segment limits still come out as 1, never 0, so a single datagram always fits
    // the limit.
    auto a = nothing.adapter->local_addr();
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), "no valid address available");
    EXPECT_EQ(nothing.adapter->max_receive_segments(), 1u);
    EXPECT_FALSE(nothing.adapter->may_fragment());
    EXPECT_EQ(nothing.adapter->create_sender()->max_transmit_segments(), 1u);
  }
  {
    Rig customs({}, 0, {10, 64});
    // The smallest limit wins, 10 out of 10 and 64, because the transmit size is fixed before it
    // is known which transport will carry it.
    EXPECT_EQ(customs.adapter->create_sender()->max_transmit_segments(), 10u);
  }
  {
    Rig ip({lo4()}, 0, {10});
    // The custom limit of 10 also caps the IP transport. The receive limit, by contrast, comes
    // from the IP socket alone.
    EXPECT_EQ(ip.adapter->create_sender()->max_transmit_segments(), 10u);
    EXPECT_EQ(ip.adapter->max_receive_segments(), ip.adapter->transports().ip.v4.at(0)->socket()->max_receive_segments());
    EXPECT_FALSE(ip.adapter->may_fragment());  // don't-fragment is set on loopback sockets
  }
}

TEST(TransportAdapter, ThreeSegmentsOfOneSendArriveAsOneBufferWithTheirStride) {
  Rig a({lo4()});
  Rig b({lo4()});
  const auto& bt = b.adapter->transports().ip.v4.at(0);
  const std::vector<std::uint8_t> data(3600, 3);
  // 3600 bytes at a segment size of 1200 are exactly three full datagrams, handed over in one
  // call.
  ASSERT_TRUE(a.adapter->create_sender()->send(transmit_to(bt->local_addr().get(), data, 1200)));
  std::vector<std::uint8_t> buf(70000);
  std::size_t got = 0;
  std::vector<std::pair<std::size_t, std::size_t>> buffers;  // (len, stride)
  // Without offload the segments can arrive in separate buffers, so the loop collects until all
  // 3600 bytes are in.
  while (got < data.size()) {
    auto r = recv_one(*b.adapter, buf, bt->socket()->native_handle());
    ASSERT_TRUE(r) << r.error().message();
    buffers.emplace_back(r->len, r->stride);
    got += r->len;
  }
  // A single buffer can be expected only if the sending socket can segment and the receiving one
  // can merge. Otherwise the shape of the buffers is left open.
  const bool offload = a.adapter->transports().ip.v4.at(0)->socket()->max_transmit_segments() > 1 &&
                       bt->socket()->max_receive_segments() > 1;
  if (offload) {
    EXPECT_EQ(buffers, (std::vector<std::pair<std::size_t, std::size_t>>{{3600, 1200}}));
    EXPECT_EQ(b.m().recv_gro_datagrams.get(), 1u);
  }
  // These totals hold with and without offload: datagrams are counted by stride, so one buffer of
  // 3600 bytes counts the same as three of 1200.
  EXPECT_EQ(b.m().recv_datagrams.get(), 3u);
  EXPECT_EQ(b.m().recv_data_ipv4.get(), 3600u);
  EXPECT_EQ(a.m().send_ipv4.get(), 3600u);
}

}  // namespace
}  // namespace corvane::socket

namespace corvane::socket {
namespace {

// The two tokens mark separate stages of closing, so cancelling one must not touch the other.
// Neither changes `closed`, which the debug text still shows as false.
TEST(ShutdownState, AFreshOneIsOpenAndAChildTokenFollowsItsParent) {
  ShutdownState s;
  EXPECT_FALSE(s.is_closed());
  EXPECT_FALSE(s.at_close_start.is_cancelled());
  EXPECT_FALSE(s.at_endpoint_closed.is_cancelled());
  // The child is made before the parent is cancelled, so the check shows that cancellation reaches
  // a token already handed out.
  auto child = s.at_endpoint_closed.child();
  s.at_endpoint_closed.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(s.at_close_start.is_cancelled());  // independent
  EXPECT_EQ(s.debug(),
            "ShutdownState { at_close_start: CancellationToken { is_cancelled: false }, at_endpoint_closed: "
            "CancellationToken { is_cancelled: true }, closed: false }");
}

}  // namespace
}  // namespace corvane::socket

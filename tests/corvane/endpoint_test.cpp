/*
 * Runs real endpoints over loopback through bind, connect, accept and close, and checks error
 * texts, relay settings and the wait for a relay. In the networked tests the test thread drives
 * one side with `block_on` while the accepting side runs as a spawned task on the same runtime.
 * Endpoints are closed while that runtime still runs, and it is shut down last; the two pair
 * fixtures keep this order in their destructors, the other tests by hand. Captured log events show
 * how far an operation got, and bounded retries cover ports that are released asynchronously.
 */
#include "corvane/endpoint.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/transport_doubles.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/async/timeout.h"
#include "support/async/turns.h"
#include "support/log/captured_log.h"
#include "support/net/loopback_endpoint.h"

namespace corvane {
namespace {

namespace async = platform::async;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::log::Level;
using test_support::CapturedLog;
using namespace std::chrono_literals;

constexpr const char* kEcho = "kestrune/test-echo/1";

// The extras travel beside the main ALPN, which is a separate argument of the connect call:
// connecting for "a" with extras {"b", "c"} offers three protocols.
ConnectOptions with_extras(std::vector<std::string> extras) {
  ConnectOptions o;
  o.extra_alpns = std::move(extras);
  return o;
}

using Family = test_support::net::LoopbackFamily;
using test_support::net::loopback_addr_of;

// The default of no ALPNs suits an endpoint that only dials; the accepting side has to name the
// protocols it serves.
EndpointBuilder loopback_builder(std::vector<std::string> alpns = {}, Family family = Family::Both) {
  return test_support::net::loopback_endpoint_builder(std::move(alpns), {.family = family, .short_initial_rtt = true});
}


// Echoes the first bidirectional stream of one connection back to its end.
asio::awaitable<void> echo_one(Connection conn) {
  // The connection is taken by value, so the coroutine frame owns it. The wait for the close at
  // the end keeps that frame, and with it the connection, until the echoed bytes have had their
  // chance to arrive.
  auto streams = co_await conn.accept_bi();
  if (!streams) co_return;
  auto& [send, recv] = *streams;
  // This read ends when the peer finishes its sending side. A client that waits for the echo
  // without calling `finish()` first would leave both ends waiting. More than 64 MiB fails the
  // read, and then nothing is echoed.
  auto all = co_await recv.read_to_end(64 << 20);
  if (!all) co_return;
  (void)co_await send.write_all(*all);
  (void)send.finish();
  (void)co_await conn.wait_closed();
}

// Serves every accepted connection on a task of its own.
asio::awaitable<void> serve_echo(Endpoint ep) {
  // The loop ends when `accept` yields nothing. A failed attempt or handshake is skipped instead,
  // so one bad connection doesn't stop the server for the rest of the test.
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) continue;
    // Handshakes are awaited here one after another; only the echo runs on a separate task. That
    // is enough for tests that hold two established connections open together.
    auto conn = co_await accepting->established();
    if (!conn) continue;
    async::spawn(echo_one(std::move(*conn)));
  }
}

// Two endpoints on one runtime: `a` serves the echo protocol and `b` dials. The runtime is
// declared first so that it exists when the constructor body binds on it.
struct Pair {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  std::optional<Endpoint> a;
  std::optional<Endpoint> b;

  explicit Pair(Family family = Family::Both) {
    // A failed bind makes `value()` throw, so the test fails here and not later on an empty
    // optional.
    a = rt->block_on(loopback_builder({kEcho}, family).bind(*rt)).value();
    b = rt->block_on(loopback_builder({}, family).bind(*rt)).value();
  }
  // Closing is a coroutine and needs the running runtime, so both closes come first, then the
  // handles are dropped, and the shutdown is last. The accepting side closes after the dialing
  // side.
  ~Pair() {
    rt->block_on(b->close());
    rt->block_on(a->close());
    a.reset();
    b.reset();
    rt->shutdown();
  }
};

TEST(EndpointConnect, ReachesAnotherEndpointByIdAndMovesBytesThroughAnEcho) {
  Pair p;
  // The server task gets its own `Endpoint` handle, copied from the pair's.
  async::spawn(*p.rt, serve_echo(*p.a));
  auto conn = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
  EXPECT_EQ(conn->remote_id(), p.a->id());
  EXPECT_EQ(conn->alpn(), kEcho);
  std::vector<std::uint8_t> data(1 << 20);
  // The bytes step by 7 modulo 256, so index 37 holds 259 - 256 = 3. As 7 is odd, a run of 256
  // bytes contains each value once, and lost or shifted data shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // The captures live in the lambda object, not in the coroutine frame. The temporary lambda lasts
  // to the end of this full expression, which is after `block_on` has returned; storing the
  // awaitable and running it in a later statement would leave it with dangling references.
  auto back = p.rt->block_on([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
    auto s = co_await conn->open_bi();
    auto& [send, recv] = *s;
    (void)co_await send.write_all(data);
    (void)send.finish();
    auto r = co_await recv.read_to_end(64 << 20);
    // A failed read becomes an empty vector, which the comparison with the sent data then reports.
    co_return r ? *r : std::vector<std::uint8_t>{};
  }());
  EXPECT_EQ(back, data);
  conn->close(0, "done");
}

// The QUIC layer dials a device at its mapped IPv6 address; endpoints with sockets of one family
// only must reach each other all the same (an IPv4-only one once refused every connect).
TEST(EndpointConnect, EndpointsBoundToOneAddressFamilyOnlyConnect) {
  for (const Family family : {Family::V4Only, Family::V6Only}) {
    SCOPED_TRACE(family == Family::V4Only ? "IPv4 only" : "IPv6 only");
    Pair p(family);
    // One bound socket shows that the pair really has a single family. With two, the connection
    // could succeed over the other family and the test would prove nothing.
    ASSERT_EQ(p.a->bound_sockets().size(), 1u);
    async::spawn(*p.rt, serve_echo(*p.a));
    auto conn = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
    ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
    EXPECT_EQ(conn->remote_id(), p.a->id());
    const std::vector<std::uint8_t> data(4096, 0x5a);
    auto back = p.rt->block_on([&]() -> asio::awaitable<std::vector<std::uint8_t>> {
      auto s = co_await conn->open_bi();
      auto& [send, recv] = *s;
      (void)co_await send.write_all(data);
      (void)send.finish();
      auto r = co_await recv.read_to_end(1 << 20);
      co_return r ? *r : std::vector<std::uint8_t>{};
    }());
    EXPECT_EQ(back, data);
    conn->close(0, "done");
  }
}

// The options' transport settings apply to that connection only: a short idle timeout without
// keep-alives ends it quietly, while a connection on the endpoint's settings stays.
TEST(EndpointConnect, TheOptionsTransportSettingsApplyToThatConnectionOnly) {
  // Both connections go from the same endpoint to the same peer, and both stay idle once
  // established. Only their transport settings differ, so the different outcomes must come from
  // the options.
  Pair p;
  async::spawn(*p.rt, serve_echo(*p.a));
  // This copies the default configuration, so the changes below don't touch the shared one.
  auto quiet = std::make_shared<QuicTransportConfig>(*default_quic_transport_config());
  // Short, yet long enough that a loaded machine's handshake fits in it.
  quiet->connection.idle_timeout = 1500ms;
  // A keep-alive would count as activity and hold the connection open. The path timers are cleared
  // too, which leaves the connection's own idle timeout as the one that ends it.
  quiet->connection.keep_alive.reset();
  quiet->connection.path_idle_timeout.reset();
  quiet->connection.path_keep_alive.reset();
  ConnectOptions options;
  options.transport_config = quiet;
  auto connecting = p.rt->block_on(p.b->connect_with_opts(loopback_addr_of(*p.a), kEcho, options));
  ASSERT_TRUE(connecting) << platform::error::error_report(connecting.error());
  // Connecting with options has two stages: the first returns a started attempt, and
  // `established()` waits for the handshake. Plain `connect` below does both.
  auto short_lived = p.rt->block_on(connecting->established());
  ASSERT_TRUE(short_lived) << platform::error::error_report(short_lived.error());
  auto usual = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_TRUE(usual) << platform::error::error_report(usual.error());

  // The 30 seconds only keep a failing test from hanging; the close is expected after about 1.5
  // seconds of silence.
  auto reason = p.rt->block_on(async::timeout(async::Clock::real(), 30s, short_lived->wait_closed()));
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind(), platform::quic::driver::ConnectionErrorKind::TimedOut);
  // This is checked right after the short-lived connection has ended, when the usual one has been
  // idle for nearly as long.
  EXPECT_FALSE(usual->close_reason().has_value());
  usual->close(0, "done");
}

// The send window is part of those settings: one write takes at most what that connection's window
// leaves, while a connection on the endpoint's 10 MB window takes a large write at once.
TEST(EndpointConnect, TheOptionsSendWindowBoundsThatConnectionsWrites) {
  Pair p;
  async::spawn(*p.rt, serve_echo(*p.a));
  auto small = std::make_shared<QuicTransportConfig>(*default_quic_transport_config());
  // 16 KiB is far below the 200 KiB written later, so the window must cut that write short.
  small->send_window = 16 * 1024;
  ConnectOptions options;
  options.transport_config = small;
  auto connecting = p.rt->block_on(p.b->connect_with_opts(loopback_addr_of(*p.a), kEcho, options));
  ASSERT_TRUE(connecting) << platform::error::error_report(connecting.error());
  auto bounded = p.rt->block_on(connecting->established());
  ASSERT_TRUE(bounded) << platform::error::error_report(bounded.error());
  auto usual = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_TRUE(usual) << platform::error::error_report(usual.error());
  // 200 KiB is 204800 bytes: more than the small window of 16384, and well within the usual one of
  // 10 MB.
  const std::vector<std::uint8_t> data(200 * 1024, 7);
  // Makes a single `write`, not `write_all`, because the count it returns is what shows the
  // window; `write_all` would carry on as space became free. A failure yields 0, which matches
  // neither expectation.
  auto first_write = [&](Connection& c) {
    return p.rt->block_on([&]() -> asio::awaitable<std::size_t> {
      auto s = co_await c.open_bi();
      if (!s) co_return 0;
      auto written = co_await s->first.write(data);
      co_return written ? *written : 0;
    }());
  };
  // The stream is the first on its connection, so the whole window is still free and the count
  // equals it exactly.
  EXPECT_EQ(first_write(*bounded), 16u * 1024);
  EXPECT_EQ(first_write(*usual), data.size());
  bounded->close(0, "done");
  usual->close(0, "done");
}

// --- Errors

TEST(EndpointErrors, RenderAsTheConventionsSay) {
  namespace al = address_lookup;
  // Four renderings of one error: its own message; that message joined to its causes with ": ";
  // the multi-line report with a "Caused by" list; and the structured debug text.
  struct Case {
    std::string name;
    std::shared_ptr<platform::error::Error> error;
    std::string message, alternate, report, debug;
  };
  // Each error is stored under its concrete type and then converted to a base pointer. The table
  // can so hold different types without slicing, and the virtual calls still reach the derived
  // class.
  auto make = [](auto e) { return std::shared_ptr<platform::error::Error>(std::make_shared<decltype(e)>(std::move(e))); };
  // The texts of the TLS layer are taken from its own error objects, so a change of their wording
  // doesn't break this table; what it pins is how they are nested.
  const std::string tls_text =
      platform::quic::crypto::TlsSetupError(platform::quic::crypto::TlsSetupErrorKind::CryptoProviderNoInitialCipherSuite)
          .message();
  const std::string provider_text = EndpointBindError::invalid_crypto_provider().message();
  // A transparent level, such as `ConnectError::Connect`, prints its own name as message but is
  // left out of the report, which starts at its source. In the handshake case the same rule drops
  // `AuthenticationError::RemoteId` from the middle of the chain, while the joined form and the
  // debug text keep it.
  std::vector<Case> cases = {
      {"a transparent connect error reports its source",
       make(ConnectError::connect(ConnectStartError::no_address(al::AddressLookupError::no_service_configured()))),
       "ConnectError::Connect", "ConnectError::Connect: No addressing information available: No address lookup configured",
       "No addressing information available\nCaused by:\n    No address lookup configured",
       "Connect { source: NoAddress { source: Error { message: \"No address lookup configured\", meta: None }, meta: None }, "
       "meta: None }"},
      {"no source", make(EndpointBindError::invalid_transport_config()), "Invalid transport configuration",
       "Invalid transport configuration", "Invalid transport configuration", "InvalidTransportConfig { meta: None }"},
      {"crypto provider", make(EndpointBindError::invalid_crypto_provider()), provider_text, provider_text, provider_text,
       "InvalidCryptoProvider { meta: None }"},
      {"TLS set-up is the first cause",
       make(EndpointBindError::from(platform::quic::crypto::TlsSetupError(
           platform::quic::crypto::TlsSetupErrorKind::CryptoProviderNoInitialCipherSuite))),
       "Error constructing TLS configuration", "Error constructing TLS configuration: " + tls_text,
       "Error constructing TLS configuration\nCaused by:\n    " + tls_text,
       "TlsConfigError { source: Error { message: \"" + tls_text + "\", meta: None }, meta: None }"},
      {"a user lookup service",
       make(EndpointBindError::from(al::AddressLookupBuilderError::user("dns", platform::error::Error("boom")))),
       "Failed to create an address lookup service", "Failed to create an address lookup service: Service 'dns' error: boom",
       "Failed to create an address lookup service\nCaused by:\n    Service 'dns' error\n    boom",
       "AddressLookup { source: Error { message: \"Service 'dns' error\", meta: None }, meta: None }"},
      {"no ALPN shows only meta", make(AuthenticationError::no_alpn()), "no ALPN provided", "no ALPN provided",
       "no ALPN provided", "NoAlpn { meta: None }"},
      {"handshake failure skips the transparent remote-id level",
       make(ConnectingError::handshake_failure(AuthenticationError::remote_id(RemoteEndpointIdError()))),
       "Failure finalizing the handshake",
       "Failure finalizing the handshake: AuthenticationError::RemoteId: Protocol error: no remote id available",
       "Failure finalizing the handshake\nCaused by:\n    Protocol error: no remote id available",
       "HandshakeFailure { source: RemoteId { source: RemoteEndpointIdError { meta: None }, meta: None }, meta: None }"},
      {"actor stopped", make(ConnectStartError::internal_consistency(RemoteStateActorStoppedError())),
       "Internal consistency error", "Internal consistency error: endpoint state actor stopped",
       "Internal consistency error\nCaused by:\n    endpoint state actor stopped",
       "InternalConsistencyError { source: RemoteStateActorStoppedError { meta: None }, meta: None }"},
      {"closed", make(Closed()), "Endpoint is closed", "Endpoint is closed", "Endpoint is closed", "Closed { meta: None }"},
      {"not allowed", make(AcceptError::not_allowed()), "Not allowed.", "Not allowed.", "Not allowed.",
       "NotAllowed { meta: None }"},
      {"accept wraps a handler error", make(AcceptError::user(platform::error::Error("handler broke"))),
       "AcceptError::User", "AcceptError::User: handler broke", "handler broke",
       "User { source: Error { message: \"handler broke\", meta: None }, meta: None }"},
      {"ALPN unavailable", make(AlpnError::unavailable()), "No ALPN available", "No ALPN available", "No ALPN available",
       "Unavailable { meta: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error->message(), c.message);
    EXPECT_EQ(platform::error::alternate_display(*c.error), c.alternate);
    EXPECT_EQ(platform::error::error_report(*c.error), c.report);
    EXPECT_EQ(platform::error::alternate_debug(*c.error), c.debug);
  }
}

// --- Relay mode and the built-in relays

TEST(RelayMode, TheEnvironmentSwitchCountsOnlyPresenceAndNonEmptyValidText) {
  // A null `value` stands for a variable that is not set, an empty string for one set to nothing.
  struct Case {
    const char* value;
    bool staging;
  };
  // The two byte strings are not valid UTF-8: 0xff can't occur in it, and ed a0 80 would encode a
  // surrogate. Both count as unset. "0" and "false" switch staging on, since the text itself is
  // not interpreted.
  for (const Case& c : std::vector<Case>{{nullptr, false}, {"", false}, {"\xff", false}, {"\xed\xa0\x80", false},
                                         {"0", true}, {"false", true}, {"1", true}, {"yes", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Each value is tried with the relay list unset and with it empty, as both must leave the
    // decision to the staging switch.
    EXPECT_EQ(std::holds_alternative<RelayMode::Staging>(relay_mode_from_value(nullptr, c.value).value().value), c.staging);
    EXPECT_EQ(std::holds_alternative<RelayMode::Staging>(relay_mode_from_value("", c.value).value().value), c.staging);
  }
}

// CORVANE_RELAYS, when set to non-empty text, is the whole relay set: each accepted value's map in
// URL order (URL, QUIC port or none; never a token), each refused one's exact message.
TEST(RelayMode, TheRelaysSettingGivesACustomMapOrSaysWhichEntryIsWrongAndWhy) {
  // An empty `quic` means that the relay is expected to have QUIC turned off.
  struct Relay {
    const char* url;
    std::optional<std::uint16_t> quic;
  };
  struct Accepted {
    const char* value;
    std::vector<Relay> relays;
  };
  // Without an option the QUIC port is 7842. In the second value, blanks and tabs around entries
  // are dropped, the default port 443 disappears from the URL and the trailing dot of the host
  // stays. The result is ordered by URL text, so "[" comes before "b" and "c" although that entry
  // was written last.
  const std::vector<Accepted> accepted{
      {"https://relay.test", {{"https://relay.test/", 7842}}},
      {" https://c.relay.test:8443/;quic=9000 ,\thttps://b.relay.test.;quic=off,https://[2001:db8::7]:443 ",
       {{"https://[2001:db8::7]/", 7842}, {"https://b.relay.test./", std::nullopt}, {"https://c.relay.test:8443/", 9000}}},
      {"HTTPS://203.0.113.10:8443", {{"https://203.0.113.10:8443/", 7842}}},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.value);
    for (const char* staging : {static_cast<const char*>(nullptr), "1"}) {  // the staging switch does not count
      auto mode = relay_mode_from_value(c.value, staging);
      ASSERT_TRUE(mode) << mode.error().message();
      ASSERT_TRUE(std::holds_alternative<RelayMode::Custom>(mode->value)) << mode->debug();
      // The map lists its relays in URL order, so the expected ones can be compared index by
      // index.
      const auto relays = mode->relay_map()->relays();
      ASSERT_EQ(relays.size(), c.relays.size());
      for (std::size_t i = 0; i < relays.size(); ++i) {
        EXPECT_EQ(relays[i]->url.text(), c.relays[i].url);
        EXPECT_EQ(relays[i]->quic, c.relays[i].quic ? std::optional(RelayQuicConfig{*c.relays[i].quic}) : std::nullopt);
        EXPECT_FALSE(relays[i]->auth_token);
      }
    }
  }

  // The message is compared whole, as it is what tells a user which entry to correct.
  struct Refused {
    const char* value;
    const char* message;
  };
  const std::vector<Refused> refused{
      {"https://relay.test,\xff", "CORVANE_RELAYS is not valid UTF-8"},
      {"https://a.test,,https://b.test", "CORVANE_RELAYS entry 2 (\"\"): the entry is empty"},
      {"https://a.test, ", "CORVANE_RELAYS entry 2 (\"\"): the entry is empty"},
      {"https://a.test,http://relay.test", "CORVANE_RELAYS entry 2 (\"http://relay.test\"): the scheme must be https"},
      {"wss://relay.test", "CORVANE_RELAYS entry 1 (\"wss://relay.test\"): the scheme must be https"},
      {"relay.test", "CORVANE_RELAYS entry 1 (\"relay.test\"): the URL does not parse"},
      {"https://relay test", "CORVANE_RELAYS entry 1 (\"https://relay test\"): the URL does not parse"},
      {"https://me@relay.test", "CORVANE_RELAYS entry 1 (\"https://me@relay.test\"): user info is not allowed"},
      {"https://relay.test/?x=1", "CORVANE_RELAYS entry 1 (\"https://relay.test/?x=1\"): a query is not allowed"},
      {"https://relay.test/#top", "CORVANE_RELAYS entry 1 (\"https://relay.test/#top\"): a fragment is not allowed"},
      {"https://relay.test/relay", "CORVANE_RELAYS entry 1 (\"https://relay.test/relay\"): the path must be empty or \"/\""},
      {"https://relay_1.test", "CORVANE_RELAYS entry 1 (\"https://relay_1.test\"): the host must be a DNS name, an IPv4 "
                               "address or a bracketed IPv6 address"},
      {"https://1.2.3", "CORVANE_RELAYS entry 1 (\"https://1.2.3\"): the host must be a DNS name, an IPv4 address or a "
                        "bracketed IPv6 address"},
      {"https://relay.test:0", "CORVANE_RELAYS entry 1 (\"https://relay.test:0\"): the port must be in 1 to 65535"},
      {"https://relay.test:65536", "CORVANE_RELAYS entry 1 (\"https://relay.test:65536\"): the port must be in 1 to 65535"},
      {"https://relay.test;token=x", "CORVANE_RELAYS entry 1 (\"https://relay.test;token=x\"): unknown option \"token=x\""},
      {"https://relay.test;quic=0", "CORVANE_RELAYS entry 1 (\"https://relay.test;quic=0\"): the QUIC port must be in 1 to "
                                    "65535 (or \"off\")"},
      {"https://Relay.Test:443;quic=off, https://relay.test/",
       "CORVANE_RELAYS entry 2 (\"https://relay.test/\"): names the same relay as entry 1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.value);
    auto mode = relay_mode_from_value(c.value, nullptr);
    ASSERT_FALSE(mode) << mode->debug();
    EXPECT_EQ(mode.error().message(), c.message);
  }
}

TEST(RelayMode, BuiltInSetsHoldFourProductionAndTwoStagingRelays) {
  // The expected counts are written out, so adding or removing a built-in relay has to be matched
  // here.
  for (auto [map, count] : {std::pair{default_relay_map(), 4u}, std::pair{staging_relay_map(), 2u}}) {
    ASSERT_EQ(map.len(), count);
    for (const auto& r : map.relays()) {
      EXPECT_EQ(r->quic, RelayQuicConfig{kDefaultRelayQuicPort});
      EXPECT_FALSE(r->auth_token);
      // The dot after "invalid" belongs to the expected host: the names are written fully
      // qualified, which keeps a resolver from adding search domains.
      EXPECT_NE(r->url.debug().find(".kestrune.invalid."), std::string::npos) << r->url.debug();
    }
  }
  EXPECT_NE(staging_relay_map().relays().front()->url.debug().find("staging-relay"), std::string::npos);
}

TEST(RelayMode, SetRelayModeKeepsAtMostOneRelayEntry) {
  // The returned pointers lead into the builder's `transports` vector and may dangle after the
  // next `set_relay_mode`. Each check below therefore calls this again and keeps no result.
  auto relay_entries = [](const EndpointBuilder& b) {
    std::vector<const BuilderTransport::Relay*> out;
    for (const auto& t : b.transports)
      if (auto* r = std::get_if<BuilderTransport::Relay>(&t.value)) out.push_back(r);
    return out;
  };
  EndpointBuilder b;
  // The count of IP entries is taken before any change, so the end of the test can show that
  // switching relay modes left them alone.
  const auto ip_entries = b.transports.size();
  b.set_relay_mode(RelayMode::disabled());  // nothing to remove
  EXPECT_EQ(b.transports.size(), ip_entries);
  // Setting the same mode twice must replace the entry, not add a second one.
  b.set_relay_mode(RelayMode::default_set()).set_relay_mode(RelayMode::default_set());
  ASSERT_EQ(relay_entries(b).size(), 1u);
  EXPECT_EQ(relay_entries(b)[0]->map.len(), 4u);
  EXPECT_EQ(relay_entries(b)[0]->option, 1);
  EXPECT_TRUE(std::holds_alternative<BuilderTransport::Relay>(b.transports.back().value));
  // Staging has two relays where the default set has four, so the length shows that the entry was
  // replaced.
  b.set_relay_mode(RelayMode::staging());
  ASSERT_EQ(relay_entries(b).size(), 1u);
  EXPECT_EQ(relay_entries(b)[0]->map.len(), 2u);
  RelayMap mine;
  b.set_relay_mode(RelayMode::custom(mine));
  EXPECT_TRUE(relay_entries(b)[0]->map.same_map(mine));
  b.set_relay_mode(RelayMode::disabled());
  EXPECT_TRUE(relay_entries(b).empty());
  // The relay entry was appended behind the IP entries, so removing it leaves IPv4 at index 0 and
  // IPv6 at index 1, as before.
  ASSERT_EQ(b.transports.size(), ip_entries);
  EXPECT_TRUE(std::get<tr::ip::IpTransportConfig>(b.transports[0].value).is_ipv4());
  EXPECT_FALSE(std::get<tr::ip::IpTransportConfig>(b.transports[1].value).is_ipv4());
}

// --- Bind

TEST(EndpointBind, AMissingOrTls12OnlyCryptoProviderFailsBeforeAnyTlsConfiguration) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  // The filter takes everything below `corvane` down to trace level, so an empty log at the end
  // means that not even a trace event was written by the two failed binds.
  CapturedLog log("corvane=trace");
  EndpointBuilder none = loopback_builder();
  none.crypto_provider = nullptr;
  // `bind` consumes its builder, so each attempt needs a fresh one.
  auto r1 = rt->block_on(std::move(none).bind(*rt));
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), EndpointBindErrorKind::InvalidCryptoProvider);
  EndpointBuilder tls12 = loopback_builder();
  // Both suites belong to TLS 1.2, and QUIC requires TLS 1.3. The key exchange group is a usable
  // one, which leaves the suites as the reason for the refusal.
  tls12.crypto_provider = std::make_shared<const CryptoProvider>(
      CryptoProvider{{TlsSuite::TlsEcdheEcdsaWithAes128GcmSha256, TlsSuite::TlsEcdheRsaWithAes256GcmSha384},
                     {platform::quic::crypto::KxGroup::X25519}});
  auto r2 = rt->block_on(std::move(tls12).bind(*rt));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind(), EndpointBindErrorKind::InvalidCryptoProvider);
  EXPECT_FALSE(r2.error().cause());
  EXPECT_TRUE(log.events().empty());  // no socket was started
  rt->shutdown();
}

// An unusable relay root configuration fails the bind before any socket starts; a usable one reaches
// the socket as its relay TLS configuration.
TEST(EndpointBind, TheRelayRootConfigurationIsBuiltAtBindOrFailsIt) {
  using corvane_relay::tls::CaRootsConfig;
  using corvane_relay::tls::CaRootsMode;
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  CapturedLog log("corvane=trace");
  // Each case supplies a root configuration that can't yield a verifier: one has no roots to build
  // from, the other has a factory that returns an error.
  struct Case {
    const char* name;
    CaRootsConfig roots;
  };
  std::vector<Case> cases;
  cases.push_back({"extra roots only, none given", CaRootsConfig{CaRootsMode::ExtraRootsOnly, {}, {}}});
  cases.push_back({"a failing verifier factory",
                   CaRootsConfig{CaRootsMode::CustomVerifier,
                                 {},
                                 [](const corvane_relay::tls::TlsProviderSuites&)
                                     -> platform::error::Result<corvane_relay::tls::CertVerifier, platform::error::Error> {
                                   return tl::unexpected(platform::error::Error("no verifier here"));
                                 }}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder is otherwise the same as the one that binds successfully at the end of the test,
    // so the failure can be put down to the roots.
    EndpointBuilder b = loopback_builder();
    b.relay_tls_roots = c.roots;
    auto r = rt->block_on(std::move(b).bind(*rt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EndpointBindErrorKind::InvalidCaRootConfig);
    EXPECT_EQ(r.error().message(), "Invalid CA root configuration");
  }
  // This has to come before the successful bind below, which may write events of its own.
  EXPECT_TRUE(log.events().empty());  // no socket was started
  auto ep = rt->block_on(loopback_builder().bind(*rt)).value();
  rt->block_on(ep.close());
  rt->shutdown();
}

// A CORVANE_RELAYS value the preset cannot use is kept by the builder and fails the bind first, before
// any socket or relay transport is made, with the setting's own message as the cause.
TEST(EndpointBind, AnUnusableRelaySettingFailsTheBindBeforeAnySocket) {
  ::setenv("CORVANE_RELAYS", "https://relay.test,http://relay.test", 1);
  EndpointBuilder b = loopback_builder();
  // The setting is read during this call. The variable is removed straight afterwards, so the bind
  // further down can only know of the problem through `relay_setting_error`, and later tests in
  // the same process don't inherit the value.
  b.apply_default_preset();
  ::unsetenv("CORVANE_RELAYS");
  ASSERT_TRUE(b.relay_setting_error);
  int factory_calls = 0;
  // The null transport is not expected to be used; the factory is here to count calls, and the
  // count must stay 0.
  b.relay_transport_factory = [&](const tr::RelaySettings&, async::CancellationToken) {
    ++factory_calls;
    return std::unique_ptr<tr::RelayTransport>();
  };
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  CapturedLog log("corvane=trace");
  auto r = rt->block_on(std::move(b).bind(*rt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EndpointBindErrorKind::InvalidRelayConfig);
  // The first entry is acceptable, so the message has to point at the second one.
  EXPECT_EQ(platform::error::alternate_display(r.error()),
            "Invalid relay configuration: CORVANE_RELAYS entry 2 (\"http://relay.test\"): the scheme must be https");
  EXPECT_EQ(factory_calls, 0);
  EXPECT_TRUE(log.events().empty());  // no socket was started
  rt->shutdown();
}

// The operation owns the builder from the call on: the temporary is gone before the bind runs.
TEST(EndpointBind, ATemporaryBuilderCanBeBound) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  // The temporary builder dies at the end of this statement, while the operation runs in the next
  // one. Anything the operation kept by reference from the builder would dangle by then.
  auto op = loopback_builder({kEcho}).bind(*rt);
  auto ep = rt->block_on(std::move(op)).value();
  EXPECT_FALSE(ep.bound_sockets().empty());
  rt->block_on(ep.close());
  rt->shutdown();
}

TEST(EndpointBind, TwoBindsWithoutAKeyGetTwoIdsAndLogTheBoundEvent) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  // The bound event is logged at info level by the endpoint; debug level for the socket adds the
  // events whose spans are examined below.
  CapturedLog log("corvane::endpoint=info,corvane::socket=debug");
  auto a = rt->block_on(loopback_builder().bind(*rt)).value();
  auto b = rt->block_on(loopback_builder().bind(*rt)).value();
  EXPECT_NE(a.id(), b.id());
  int bound = 0;
  bool socket_event_in_span = false;
  // The span carries the short form of the id, whereas the `id` field of the event holds the full
  // one, so the two are matched separately.
  const std::string span_a = "endpoint{id=" + a.id().short_text() + "}:";
  const std::string span_b = "endpoint{id=" + b.id().short_text() + "}:";
  for (const auto& e : log.events()) {
    // The endpoint's span holds the bound event and what its socket logs.
    const bool in_span = !e.spans.empty() && e.spans.front() == "endpoint" &&
                         (e.line.find(span_a) != std::string::npos || e.line.find(span_b) != std::string::npos);
    // This test has to stand before the `continue`, as the socket's events carry other messages
    // and would be skipped by it.
    if (e.target.starts_with("corvane::socket") && in_span) socket_event_in_span = true;
    if (e.message != "corvane endpoint bound") continue;
    ++bound;
    EXPECT_EQ(e.field("corvane_version"), "1.3.2");
    EXPECT_TRUE(e.field("id") == a.id().display() || e.field("id") == b.id().display());
    EXPECT_TRUE(in_span) << e.line;
  }
  // One event for each bind; a repeated or missing one changes the count.
  EXPECT_EQ(bound, 2);
  EXPECT_TRUE(socket_event_in_span);
  rt->block_on(a.close());
  rt->block_on(b.close());
  rt->shutdown();
}

// A lookup builder that fails or succeeds as told. The success case lets a test put a working
// service ahead of the failing one, so that the failure strikes when something has already been
// built.
class FailingBuilder final : public address_lookup::AddressLookupBuilder {
 public:
  explicit FailingBuilder(bool fail) : fail_(fail) {}
  std::string debug() const override { return "FailingBuilder"; }
  // The call receives an `Endpoint`, so one exists by the time lookup services are built. That is
  // why a failure here has to take a live endpoint down again.
  platform::error::Result<std::unique_ptr<address_lookup::AddressLookup>, address_lookup::AddressLookupBuilderError> build(
      const Endpoint&) override {
    if (fail_) return tl::unexpected(address_lookup::AddressLookupBuilderError::user("test", platform::error::Error("no")));
    return std::unique_ptr<address_lookup::AddressLookup>(std::make_unique<NullLookup>());
  }

 private:
  // A service that offers no lookup stream for any id and ignores what is published. It only has
  // to exist.
  struct NullLookup final : address_lookup::AddressLookup {
    std::string debug() const override { return "NullLookup"; }
    void publish(const address_lookup::EndpointData&) override {}
    std::optional<address_lookup::LookupStream> resolve(const EndpointId&) override { return std::nullopt; }
  };
  bool fail_;
};

TEST(EndpointBind, AFailingSecondLookupBuilderFailsAndTheEndpointIsGone) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  // Declared ahead of the lambda, which captures it by reference: `fixed()` reads the port at the
  // time of each call, after the probe below has filled it in.
  std::uint16_t port = 0;
  auto fixed = [&port] {
    EndpointBuilder b = loopback_builder();
    b.transports = {{tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, port, true, false})}};
    return b;
  };
  CapturedLog log("corvane=error");
  std::optional<platform::error::Result<Endpoint, EndpointBindError>> bound;
  // A free port, then a builder fixed to it. The probe's socket is released asynchronously after its
  // close, so the fixed bind is retried for up to a second while the port is still taken.
  {
    auto probe = rt->block_on(loopback_builder().bind(*rt)).value();
    // The system picked this port for the probe, so it was free a moment ago. It must be read
    // before the close.
    port = probe.bound_sockets().front().port();
    rt->block_on(probe.close());
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The builder is made anew in each round, since `bind` consumes it and the lookup builders are
    // held by unique pointers.
    EndpointBuilder b = fixed();
    b.lookup_builders.push_back(std::make_unique<FailingBuilder>(false));
    b.lookup_builders.push_back(std::make_unique<FailingBuilder>(true));
    bound = rt->block_on(std::move(b).bind(*rt));
    // Only a socket error means that the port is still taken and is worth another try. Success or
    // any other error is the result to judge. A hundred rounds of 10 ms give the second mentioned
    // above.
    if (*bound || bound->error().kind() != EndpointBindErrorKind::Sockets) break;
    std::this_thread::sleep_for(10ms);
  }
  const auto& r = *bound;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EndpointBindErrorKind::AddressLookup);
  EXPECT_EQ(platform::error::error_report(r.error()), "Failed to create an address lookup service\nCaused by:\n    Service 'test' error\n    no");
  // The event shows that the endpoint had been created and was then dropped by the failing bind,
  // without an orderly close.
  EXPECT_TRUE(log.contains(Level::Error, "corvane::socket", "Endpoint dropped without calling `Endpoint::close`"));
  // Its port is free again (aborted tasks end asynchronously: bounded retry).
  std::optional<Endpoint> again;
  // A second bind to the same port succeeds once the dropped endpoint's socket has gone, which is
  // what proves that nothing of it stays behind.
  for (int i = 0; i < 100 && !again; ++i) {
    auto next = rt->block_on(fixed().bind(*rt));
    if (next) again = std::move(*next);
    else std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(again);
  rt->block_on(again->close());
  again.reset();
  rt->shutdown();
}

// --- Connect

class CountingHook final : public EndpointHook {
 public:
  // The hooks run on the runtime's worker threads while the test thread reads the counts, hence
  // the atomics.
  std::atomic<int> pre{0}, post{0};
  // The outcomes are plain fields: a test changes them between connects, when no hook is running.
  PreConnectOutcome pre_outcome = PreConnectOutcome::Allow;
  PostHandshakeOutcome post_outcome = PostHandshakeOutcome::allowed();
  asio::awaitable<PreConnectOutcome> pre_connect(const EndpointAddr&, std::span<const std::uint8_t>) override {
    // Counted before the answer is given, so a denied attempt is included as well.
    ++pre;
    co_return pre_outcome;
  }
  asio::awaitable<PostHandshakeOutcome> post_handshake(const Connection&) override {
    ++post;
    co_return post_outcome;
  }
};

// Like `Pair`, but with a hook on the dialing endpoint `b` and a free choice of ALPNs for `a`.
struct HookedPair {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  // Shared with the builder, so the test can still read the counts and change the outcomes after
  // the bind has consumed that builder.
  std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
  std::optional<Endpoint> a;
  std::optional<Endpoint> b;

  explicit HookedPair(std::vector<std::string> a_alpns = {kEcho}) {
    a = rt->block_on(loopback_builder(std::move(a_alpns)).bind(*rt)).value();
    EndpointBuilder bb = loopback_builder();
    bb.hooks.inner.push_back(hook);
    b = rt->block_on(std::move(bb).bind(*rt)).value();
  }
  // A test may have closed `b` already, in which case this closes it a second time.
  ~HookedPair() {
    rt->block_on(b->close());
    rt->block_on(a->close());
    a.reset();
    b.reset();
    rt->shutdown();
  }
};

TEST(EndpointConnect, RefusalsComeInTheirOrderBeforeAnythingReachesTheSocket) {
  HookedPair p;
  // Runs only the first stage of a connect and returns before any handshake is awaited, so the
  // errors seen here are those raised at the start.
  auto start = [&](EndpointAddr addr, std::string alpn, ConnectOptions o = {}) {
    return p.rt->block_on(p.b->connect_with_opts(std::move(addr), std::move(alpn), std::move(o)));
  };
  // Own id: after the hooks, before the socket hears of it.
  auto self = start(loopback_addr_of(*p.b), kEcho);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "Connecting to ourself is not supported");
  // The hook was asked although the attempt was refused, which places the check for our own id
  // after the hooks. The empty address map below places it ahead of the socket.
  EXPECT_EQ(p.hook->pre, 1);
  EXPECT_EQ(p.b->socket_handle()->socket()->mapped_addrs.endpoint_addrs.len(), 0u);
  // Empty ALPN, extras or not.
  auto empty = start(loopback_addr_of(*p.a), "", with_extras({"b", "c"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Invalid ALPN");
  // No address and no lookup service.
  auto none = start(EndpointAddr(p.a->id()), kEcho);
  ASSERT_FALSE(none);
  EXPECT_EQ(platform::error::error_report(none.error()), "No addressing information available\nCaused by:\n    No address lookup configured");
  // A denying hook: nothing reaches the socket (no remote state is started for the id).
  p.hook->pre_outcome = PreConnectOutcome::Deny;
  const auto& actors = p.b->socket_handle()->socket()->remote_actors;
  // Earlier attempts may already have left state behind, so the count is compared with its value
  // before the denied one and not with zero.
  const auto known = actors.len();
  // A freshly generated key gives an id the socket can't know yet. It also comes without an
  // address, so getting `LocallyRejected` shows that the hook decides before the search for
  // addresses.
  auto stranger = SecretKey::generate().public_key();
  auto denied = start(EndpointAddr(stranger), kEcho);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), ConnectStartErrorKind::LocallyRejected);
  EXPECT_EQ(actors.len(), known);
  // Closed: before any hook.
  p.rt->block_on(p.b->close());
  // Taken after the close, so that the last check can show that a closed endpoint turns the
  // connect away without asking the hook.
  const int asked = p.hook->pre;
  auto closed = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ConnectErrorKind::Connect);
  EXPECT_EQ(platform::error::error_report(closed.error()), "Endpoint is closed");
  EXPECT_EQ(p.hook->pre, asked);
}

TEST(EndpointConnect, OffersTheAlpnsInOrderAndLogsTheLifecycleEvents) {
  // The server knows "c" and "b" but not "a", so the main ALPN can't be chosen and the connection
  // depends on the extras being offered.
  HookedPair p({"c", "b"});
  CapturedLog log("corvane=trace");
  async::spawn(*p.rt, serve_echo(*p.a));
  auto connecting = p.rt->block_on(p.b->connect_with_opts(loopback_addr_of(*p.a), "a", with_extras({"b", "c"})));
  ASSERT_TRUE(connecting) << platform::error::error_report(connecting.error());
  auto conn = p.rt->block_on(connecting->established());
  ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
  // Which of the two common protocols wins is left open here.
  EXPECT_TRUE(conn->alpn() == "b" || conn->alpn() == "c") << conn->alpn();
  // A second connect reuses the remote's mapped address.
  auto second = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), "b"));
  ASSERT_TRUE(second) << platform::error::error_report(second.error());
  // Both connections share the one mapped address of the remote; a second entry would mean that
  // the same id had been mapped twice.
  EXPECT_EQ(p.b->socket_handle()->socket()->mapped_addrs.endpoint_addrs.len(), 1u);
  // The connections themselves are separate, even though they have the same remote.
  EXPECT_NE(second->stable_id(), conn->stable_id());

  bool connecting_event = false, client_connected = false, server_connected = false, incoming = false;
  bool in_connect_span = false;
  // Only the plain `connect` for "b" opens this span, so its text has alpn=b although the first
  // attempt used "a".
  const std::string connect_span =
      "connect{me=" + p.b->id().short_text() + " remote=" + p.a->id().short_text() + " alpn=b}:";
  // The events arrive mixed from both endpoints, which share this process. The `side` field tells
  // client and server apart, and the remote id is checked against the other end each time.
  for (const auto& e : log.events()) {
    if (e.target == "corvane::_events::conn::connecting" && e.field("alpn") == "a")
      connecting_event = e.field("remote_id") == p.a->id().short_text();
    // `connect` runs its first stage inside its span; `connect_with_opts` alone opens none.
    if (e.target == "corvane::_events::conn::connecting" && e.field("alpn") == "b")
      in_connect_span = std::find(e.spans.begin(), e.spans.end(), "connect") != e.spans.end() &&
                        e.line.find(connect_span) != std::string::npos;
    if (e.target == "corvane::_events::conn::connected" && e.field("side") == "Client")
      client_connected = e.field("remote_id") == p.a->id().short_text() && e.field("conn_id").has_value();
    if (e.target == "corvane::_events::conn::connected" && e.field("side") == "Server")
      server_connected = e.field("remote_id") == p.b->id().short_text();
    if (e.target == "corvane::_events::conn::incoming") incoming = e.field("remote_addr").has_value();
  }
  EXPECT_TRUE(connecting_event);
  EXPECT_TRUE(in_connect_span);
  EXPECT_TRUE(client_connected);
  EXPECT_TRUE(server_connected);
  EXPECT_TRUE(incoming);
  // The hook also sees established connections: one call for each of the two.
  EXPECT_EQ(p.hook->post, 2);
}

TEST(EndpointConnect, APostHandshakeDenialClosesWithItsCodeAtThePeer) {
  HookedPair p;
  // Set before the connect, because the hook reads it as soon as the handshake is done.
  p.hook->post_outcome = PostHandshakeOutcome::deny(7, {'n', 'o'});
  // The endpoint is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while the lambda object itself is gone after this statement.
  auto server = async::spawn(*p.rt, [](Endpoint a) -> asio::awaitable<std::optional<platform::quic::driver::ConnectionError>> {
    auto incoming = co_await a.accept();
    auto accepting = std::move(*incoming).accept();
    auto conn = co_await accepting->established();
    // The close may overtake the server's own completion of the handshake.
    if (!conn) {
      // If the close arrives first, `established()` fails, but its error holds the same connection
      // error that `wait_closed()` would have returned. Both paths therefore give the test one
      // result to check.
      const auto* why = conn.error().connection_error();
      co_return why ? std::optional(*why) : std::nullopt;
    }
    co_return co_await conn->wait_closed();
  }(*p.a));
  auto r = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectErrorKind::Connecting);
  // The dialing side reports its own refusal; the code and the reason are for the peer and are
  // checked there.
  EXPECT_EQ(platform::error::error_report(r.error()), "Connection was rejected locally");
  auto seen = p.rt->block_on(server.join()).value();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->kind(), platform::quic::driver::ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(seen->code(), 7u);
  EXPECT_EQ(seen->reason(), "no");
}

TEST(EndpointConnect, WaitClosedReturnsThePeersCloseToEveryWaiterAndAtOnceAfterwards) {
  Pair p;
  // Hands the accepted connection back to the test, which needs both ends in order to close one
  // and wait on the other.
  auto server = async::spawn(*p.rt, [](Endpoint a) -> asio::awaitable<std::optional<Connection>> {
    auto incoming = co_await a.accept();
    auto accepting = std::move(*incoming).accept();
    auto conn = co_await accepting->established();
    if (!conn) co_return std::nullopt;
    co_return *conn;
  }(*p.a));
  auto conn = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_TRUE(conn) << platform::error::error_report(conn.error());
  auto accepted = p.rt->block_on(server.join()).value();
  ASSERT_TRUE(accepted);
  // The connection is passed by value, so each waiter holds a handle of its own.
  auto wait = [](Connection c) -> asio::awaitable<platform::quic::driver::ConnectionError> { co_return co_await c.wait_closed(); };
  // Two waiters on one connection: a close that woke only one of them would leave the second
  // `join` below hanging.
  auto w1 = async::spawn(*p.rt, wait(*accepted));
  auto w2 = async::spawn(*p.rt, wait(*accepted));
  conn->close(0, "bye");
  auto r1 = p.rt->block_on(w1.join()).value();
  auto r2 = p.rt->block_on(w2.join()).value();
  EXPECT_EQ(r1.kind(), platform::quic::driver::ConnectionErrorKind::ApplicationClosed);
  EXPECT_EQ(r1.code(), 0u);
  EXPECT_EQ(r1.reason(), "bye");
  // The second waiter must see the same error, not a generic one for latecomers.
  EXPECT_EQ(r2.message(), r1.message());
  EXPECT_EQ(r2.reason(), r1.reason());
  // Once closed, a wait returns at once with the same reason.
  EXPECT_EQ(p.rt->block_on(accepted->wait_closed()).reason(), "bye");
}

// --- Accept

TEST(EndpointAccept, ADeclinedRetryHandsTheAttemptBackAndItCanStillBeRefused) {
  Pair p;
  auto server = async::spawn(*p.rt, [](Endpoint a) -> asio::awaitable<std::string> {
    // Attempts without a proven address are sent a Retry (a retransmitted first Initial may come
    // in again before the client has followed it); the client comes back with the token.
    for (int i = 0; i < 8; ++i) {
      auto next = co_await a.accept();
      if (!next) co_return "endpoint closed";
      if (!next->remote_address_validated()) {
        // A successful `retry()` uses up the attempt. The client returns as a new incoming one, so
        // the loop goes back to `accept`.
        if (auto r = std::move(*next).retry(); !r) co_return "retry of an unvalidated attempt declined";
        continue;
      }
      // The address is now proven and a second Retry is declined. The error that comes back owns
      // the attempt, which `next` gave up in the move.
      auto declined = std::move(*next).retry();
      if (declined) co_return "retry of a validated attempt taken";
      // The text is copied first, because `into_incoming()` on the next line takes the attempt out
      // of the error.
      std::string text = declined.error().message();
      // Refusing the recovered attempt shows that it still works: the client sees its connect fail
      // during the handshake.
      declined.error().into_incoming().refuse();
      co_return text;
    }
    co_return "no validated attempt";
  }(*p.a));
  auto r = p.rt->block_on(p.b->connect(loopback_addr_of(*p.a), kEcho));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectErrorKind::Connecting);
  EXPECT_EQ(p.rt->block_on(server.join()).value(), "retry() with validated Incoming");
}

TEST(EndpointAccept, AlpnOfScriptedHandshakeData) {
  // Three inputs, three outcomes: no handshake data at all, data without a protocol, and data with
  // one. The first two must give different errors.
  EXPECT_EQ(alpn_from_handshake(std::nullopt).error().message(), "Unknown handshake type");
  EXPECT_EQ(alpn_from_handshake(platform::quic::driver::HandshakeData{}).error().message(), "No ALPN available");
  EXPECT_EQ(alpn_from_handshake(platform::quic::driver::HandshakeData{"x"}).value(), "x");
}

TEST(FinishConnecting, TakesTheRemoteIdFromExactlyOneRawKeyCertificate) {
  CapturedLog log("corvane::endpoint::connection=warn");
  const SecretKey key = SecretKey::generate();
  // The certificate form of a raw key is a short header followed by the 32 key bytes, so the tail
  // can be replaced below without disturbing the structure.
  const auto spki = platform::quic::crypto::raw_public_key_spki(key.public_key().as_bytes());
  std::vector<std::uint8_t> good(spki.begin(), spki.end());
  // A 32-byte value that is no curve point: the first small y the key type refuses.
  std::vector<std::uint8_t> no_point = good;
  // Tries y = 2, 3 and so on as the low byte of an otherwise zero little-endian value, until the
  // key type refuses one. Then only the last 32 bytes are overwritten, so the header stays valid
  // and the key alone is wrong.
  for (std::uint8_t y = 2;; ++y) {
    std::array<std::uint8_t, 32> b{};
    b[0] = y;
    if (!PublicKey::from_bytes(b)) {
      std::copy(b.begin(), b.end(), no_point.end() - 32);
      break;
    }
  }
  // An empty `warn` demands that nothing is logged, which is stricter than leaving the text
  // unchecked.
  struct Case {
    std::string name;
    PeerIdentityView identity;
    std::string warn;  // "": none
    bool ok;
  };
  // The "two" case repeats one good certificate, so the count is the only thing against it. A
  // single certificate that can't be read is refused without a warning; the warnings belong to a
  // missing, foreign or surplus identity.
  std::vector<Case> cases = {
      {"none", {PeerIdentityView::Kind::None, {}, ""}, "no peer certificate found", false},
      {"not a list", {PeerIdentityView::Kind::Other, {}, "Opaque"}, "invalid peer certificate: Opaque", false},
      {"two", {PeerIdentityView::Kind::Certificates, {good, good}, ""}, "expected a single peer certificate, but 2 found", false},
      {"no point", {PeerIdentityView::Kind::Certificates, {no_point}, ""}, "", false},
      {"garbage", {PeerIdentityView::Kind::Certificates, {{1, 2, 3}}, ""}, "", false},
      {"good", {PeerIdentityView::Kind::Certificates, {good}, ""}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a warning from the previous case would satisfy or spoil the checks of the
    // next.
    log.clear();
    auto r = remote_id_from_identity(c.identity);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(*r, key.public_key());
    }
    if (c.warn.empty()) {
      EXPECT_TRUE(log.events().empty());
    } else {
      EXPECT_TRUE(log.contains(Level::Warn, "corvane::endpoint::connection", c.warn));
    }
  }
}

// --- Online

using Statuses = std::vector<std::optional<tr::RelayStatus>>;

tr::RelayStatus status(const char* url, tr::RelayState::Kind kind) {
  return tr::RelayStatus{RelayUrl::parse(url).value(), tr::RelayState{kind, nullptr}};
}

// Whether `wait` is still pending once the runtime's one worker has run everything it can without
// outside help: a wait that completes in error does so within those turns, not after some bound.
bool stays_pending(async::Runtime& rt, asio::awaitable<void> wait) {
  // Placed on worker 0, the worker whose turns are counted on the next line. On another worker the
  // turns would say nothing about this task.
  auto waiter = async::spawn(rt, std::move(wait), async::Placement::worker(0));
  const bool finished = test_support::async::finished_after_turns(rt, waiter, 0);
  // A pending wait would outlive the check, so it is aborted and then joined, which makes sure the
  // task has ended before the function returns.
  waiter.abort();
  (void)rt.block_on(waiter.join());
  return !finished;
}

TEST(EndpointOnline, CompletesOnceAnyRelayIsConnectedAndNeverFails) {
  // A single worker, as `stays_pending` needs: nothing can make progress elsewhere while its turns
  // are counted.
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto& clock = async::Clock::real();
  // The status is connected before anyone watches, so the wait has to look at the current value
  // first and not just at later changes.
  async::Watchable<Statuses> already{Statuses{status("https://a.invalid.", tr::RelayState::Kind::Connected)}};
  EXPECT_TRUE(rt->block_on(async::timeout(clock, 5s, wait_until_online(already.watch()))).has_value());

  async::Watchable<Statuses> two{Statuses{status("https://a.invalid.", tr::RelayState::Kind::Disconnected),
                                          status("https://b.invalid.", tr::RelayState::Kind::Connecting)}};
  EXPECT_TRUE(stays_pending(*rt, wait_until_online(two.watch())));
  auto waiter = async::spawn(*rt, wait_until_online(two.watch()), async::Placement::worker(0));
  // Establishes that the waiter is still pending before the update, so its completion afterwards
  // is owed to the change.
  EXPECT_FALSE(test_support::async::finished_after_turns(*rt, waiter, 0));
  two.update([](const Statuses& s) -> std::optional<Statuses> {
    Statuses next = s;
    // Only the second relay becomes connected while the first stays disconnected: one is enough,
    // wherever it stands in the list.
    next[1]->state.kind = tr::RelayState::Kind::Connected;
    return next;
  });
  EXPECT_TRUE(rt->block_on(async::timeout(clock, 5s, waiter.join())).has_value());

  // Sources gone: pending, not failed.
  std::optional<async::Watcher<Statuses>> orphan;
  {
    // The inner scope destroys the source while the watcher lives on. The wait must then stay
    // pending, since there is no one left to report a relay.
    async::Watchable<Statuses> gone{Statuses{std::nullopt}};
    orphan = gone.watch();
  }
  EXPECT_TRUE(stays_pending(*rt, wait_until_online(std::move(*orphan))));

  // Relays disabled, and after close.
  auto ep = rt->block_on(loopback_builder().bind(*rt)).value();
  EXPECT_TRUE(stays_pending(*rt, ep.online()));
  rt->block_on(ep.close());
  // The wait has no error result, so on a closed endpoint it stays pending as well. A caller who
  // needs an end to it must add a timeout, as this test does elsewhere.
  EXPECT_TRUE(stays_pending(*rt, ep.online()));
  rt->shutdown();
}

// A bound endpoint follows the status its relay transport publishes (a scripted transport here).
TEST(EndpointOnline, FollowsTheRelayTransportsPublishedStatus) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto& clock = async::Clock::real();
  auto builder = loopback_builder();
  builder.set_relay_mode(RelayMode::custom(RelayMap::from_configs({RelayConfig{RelayUrl::parse("https://r.invalid.").value(), std::nullopt, std::nullopt}})));
  std::optional<tr::HomeRelayWatch> published;
  // The factory runs during the bind, so capturing the local `published` by reference is sound. It
  // keeps a second handle to the endpoint's relay status, through which the test then plays the
  // part of the transport.
  builder.relay_transport_factory = [&](const tr::RelaySettings& settings, async::CancellationToken) {
    auto t = std::make_unique<socket::testing::ScriptedRelayTransport>("relay", std::make_shared<socket::testing::PollLog>(),
                                                                       socket::testing::SendOutcome::Pending);
    t->home = settings.my_relay;
    published = settings.my_relay;
    return std::unique_ptr<tr::RelayTransport>(std::move(t));
  };
  auto ep = rt->block_on(std::move(builder).bind(*rt)).value();
  // Empty if the bind had not called the factory, in which case the lines below would have nothing
  // to publish to.
  ASSERT_TRUE(published);
  // One relay transport gives one entry in the combined status list, even before anything has been
  // published.
  EXPECT_EQ(ep.socket_handle()->socket()->relay_status_watch.get().size(), 1u);

  published->set(status("https://r.invalid.", tr::RelayState::Kind::Connecting));
  EXPECT_TRUE(stays_pending(*rt, ep.online()));
  auto waiter = async::spawn(*rt, ep.online(), async::Placement::worker(0));
  // A relay that is still connecting must not release the waiter; the next line supplies the
  // change that does.
  EXPECT_FALSE(test_support::async::finished_after_turns(*rt, waiter, 0));
  published->set(status("https://r.invalid.", tr::RelayState::Kind::Connected));
  EXPECT_TRUE(rt->block_on(async::timeout(clock, 5s, waiter.join())).has_value());
  // Once online, a later loss changes nothing for a completed wait; a new wait looks afresh.
  published->set(status("https://r.invalid.", tr::RelayState::Kind::Disconnected));
  // The new wait judges the current status, which is disconnected again, and is not satisfied by
  // the earlier connection.
  EXPECT_TRUE(stays_pending(*rt, ep.online()));
  rt->block_on(ep.close());
  rt->shutdown();
}

}  // namespace
}  // namespace corvane

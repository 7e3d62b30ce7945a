// The address-discovery client against a QUIC server in this process and against the relay fixture's
// (tools/relay --qad), on loopback in a namespace of the test's own, with certificates of the test CA.

#include "corvane_relay/quic/qad_client.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvane_relay/relay_fixture_child.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "support/async/virtual_clock.h"
#include "support/net/namespace.h"
#include "support/process/test_ca.h"

namespace corvane_relay::quic {
namespace {

namespace asio = boost::asio;
namespace pq = platform::quic;
using pq::driver::Endpoint;
using pq::driver::UdpDatagramSocket;

// Gives the whole file as one string. A file that can't be opened yields an empty string instead
// of an error, so a bad path only shows up later, when the text is used as a certificate or key.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same leaf certificate is kept in two forms: its text for the QUIC server built in this
// process, and its file paths for the fixture, which takes them on its command line.
struct Lab {
  std::unique_ptr<test_support::net::Namespace> ns;
  std::string ca;
  std::string chain, key;
  std::filesystem::path chain_file, key_file;
};

// Uses EXPECT and early returns because gtest's ASSERT macros can't be used in a function that
// returns a value. The namespace is made last, so a null `ns` tells the caller that some step
// failed, and each test needs to check only that.
Lab make_lab() {
  Lab lab;
  auto ca = test_support::process::TestCa::shared();
  EXPECT_TRUE(ca);
  if (!ca) return lab;
  lab.ca = read((*ca)->ca_pem());
  // The leaf names both a host and the two loopback addresses, because the tests dial by
  // "relay.test" as well as by IP literal.
  auto leaf = (*ca)->leaf("qad", {"relay.test"}, {"127.0.0.1", "::1"});
  EXPECT_TRUE(leaf);
  if (!leaf) return lab;
  lab.chain = read(leaf->chain);
  lab.key = read(leaf->key);
  lab.chain_file = leaf->chain;
  lab.key_file = leaf->key;
  auto ns = test_support::net::Namespace::create_lone();
  EXPECT_TRUE(ns) << ns.error().message();
  if (ns) lab.ns = std::move(*ns);
  return lab;
}

TEST(QadClient, OffersOneAlpnWithItsOwnTransportSettings) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  // Comes before any socket is bound or child started, since a socket belongs to the network
  // namespace its creating thread is in at that moment.
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto tls = pq::crypto::make_x509_client_tls_config(pq::crypto::default_crypto_provider(), lab.ca).value();
  // Two foreign protocols are set on purpose: the check below then shows that the client replaces
  // the caller's list and doesn't add to it.
  tls.alpn_protocols = {"h2", "other"};
  auto ep = Endpoint::create({}, std::nullopt,
                             UdpDatagramSocket::bind({{asio::ip::make_address("127.0.0.1"), 0}}).value(), *rt)
                .value();
  QadClient client(ep, tls);
  EXPECT_EQ(client.tls().alpn_protocols, std::vector<std::string>{"/corvane-qad/0"});
  // Starts from the defaults and overrides four fields. The path limit isn't set here, so
  // comparing it below checks that the client leaves that default alone.
  pq::ConnectionConfig want;
  want.idle_timeout = std::chrono::seconds(35);
  // The 25 s keep-alive is shorter than the 35 s idle timeout, so a quiet connection sees traffic
  // before it would expire.
  want.keep_alive = std::chrono::seconds(25);
  want.initial_rtt = std::chrono::milliseconds(111);
  want.address_discovery = pq::AddressDiscoveryRole::ReceiveOnly;
  const auto& got = client.transport();
  EXPECT_EQ(got.idle_timeout, want.idle_timeout);
  EXPECT_EQ(got.keep_alive, want.keep_alive);
  EXPECT_EQ(got.initial_rtt, want.initial_rtt);
  EXPECT_EQ(got.address_discovery, want.address_discovery);
  EXPECT_EQ(got.max_concurrent_paths, want.max_concurrent_paths);
  ep.close(0, "done");
  rt->shutdown();
}

TEST(QadClient, HandshakesReportTheObservedAddressAndFailuresShowTheQuicReason) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto client_tls = pq::crypto::make_x509_client_tls_config(pq::crypto::default_crypto_provider(), lab.ca).value();
  // Two families times two server protocols gives four rounds, each with fresh endpoints on ports
  // picked by the system.
  for (const char* family : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(family);
    const auto ip = asio::ip::make_address(family);
    for (const char* server_alpn : {"/corvane-qad/0", "/other/0"}) {
      SCOPED_TRACE(server_alpn);
      auto server_tls =
          pq::crypto::make_x509_server_tls_config(pq::crypto::default_crypto_provider(), lab.chain, lab.key).value();
      server_tls.alpn_protocols = {server_alpn};
      pq::driver::EndpointConfig server_config;
      // The counterpart of the client's ReceiveOnly role: the server has to be willing to send
      // observed addresses for the client to get one.
      server_config.transport.address_discovery = pq::AddressDiscoveryRole::Send;
      auto ss = UdpDatagramSocket::bind({{ip, 0}}).value();
      const auto server_addr = platform::udp::from_ipv6_form(ss->local_addr().value());
      auto server = Endpoint::create(server_config, server_tls, std::move(ss), *rt).value();
      auto ep = Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({{ip, 0}}).value(), *rt).value();
      // Both this address and the reported one go through from_ipv6_form, so the comparison below
      // can't fail merely because one of them was in its IPv6 form.
      const auto local = platform::udp::from_ipv6_form(ep.local_addr().value());
      QadClient client(ep, client_tls);
      // With "/other/0" the two sides share no protocol, so the handshake must fail; that round
      // covers the error path.
      const bool qad = std::string(server_alpn) == "/corvane-qad/0";
      // The closure is a temporary that lives until block_on returns, which is what keeps its
      // by-reference captures valid across the suspensions inside.
      rt->block_on([&]() -> asio::awaitable<void> {
        // Captures nothing and takes its state as parameters, which are stored in the coroutine's
        // own frame, so the detached coroutine doesn't depend on the lambda object. The accepted
        // connection is moved into `keep` so that it outlives this coroutine.
        auto accepting = [](Endpoint s, std::shared_ptr<std::optional<pq::driver::Connection>> keep) -> asio::awaitable<void> {
          auto in = co_await s.accept();
          if (!in) co_return;
          auto connecting = std::move(*in).accept();
          if (!connecting) co_return;
          auto c = co_await connecting->established();
          if (c) keep->emplace(std::move(*c));
        };
        auto held = std::make_shared<std::optional<pq::driver::Connection>>();
        // Spawned instead of awaited: accept() waits for a client, and the client dials only on
        // the lines below, so awaiting here would never finish.
        asio::co_spawn(co_await asio::this_coro::executor, accepting(server, held), asio::detached);
        // An IPv6 relay URL's host text, brackets and all.
        std::string name = ip.is_v6() ? "[::1]" : "127.0.0.1";
        auto conn = co_await client.create_conn(server_addr, name);
        if (!qad) {
          // EXPECT with an explicit co_return stands in for ASSERT, whose plain return isn't
          // allowed in a coroutine.
          EXPECT_FALSE(conn);
          if (!conn) {
            EXPECT_EQ(conn.error().kind(), QadErrorKind::Connection);
            // message() is the bare name of the error while display() must hold something more,
            // which is where the QUIC reason shows.
            EXPECT_NE(conn.error().display(), "Error::Connection");
            EXPECT_EQ(conn.error().message(), "Error::Connection");
          }
          co_return;
        }
        EXPECT_TRUE(conn) << conn.error().display();
        if (!conn) co_return;
        auto watch = conn->watch_observed_address();
        auto seen = co_await watch.next();
        EXPECT_TRUE(seen);
        if (seen) {
          EXPECT_EQ(platform::udp::from_ipv6_form(*seen), local);
        }
        conn->close(0, "done");
      }());
      ep.close(0, "done");
      server.close(0, "done");
    }
  }
  // A closed endpoint refuses to start: Connect, nothing awaited.
  auto ep = Endpoint::create({}, std::nullopt,
                             UdpDatagramSocket::bind({{asio::ip::make_address("127.0.0.1"), 0}}).value(), *rt)
                .value();
  // Closed before the client gets it, so the attempt fails at the start and reports Connect,
  // unlike the failed handshakes above, which report Connection.
  ep.close(0, "gone");
  QadClient client(ep, client_tls);
  auto r = rt->block_on(client.create_conn({asio::ip::make_address("127.0.0.1"), 9}, "relay.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QadErrorKind::Connect);
  EXPECT_EQ(QadError::no_observed_addr().display(), "Error::NoObservedAddr");
  rt->shutdown();
}

// Runs create_conn at the fixture's address-discovery port of `server` (named `name`) from a fresh
// endpoint on `local_ip`; the observed address the connection reported, or the error's display.
struct QadOutcome {
  // `local` is set whether or not the attempt succeeds. If the connection came up but its watch
  // ended without an address, both `observed` and `error` stay empty.
  std::optional<asio::ip::udp::endpoint> local, observed;
  std::optional<std::string> error;
};
QadOutcome discover(platform::async::Runtime& rt, const pq::crypto::TlsClientConfig& tls,
                    const asio::ip::udp::endpoint& server, const std::string& name) {
  QadOutcome out;
  // Binds to the server's own address with a port picked by the system, which gives the right
  // family. On loopback nothing rewrites the source, so the server should see exactly this address
  // and port.
  auto ep =
      Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({{server.address(), 0}}).value(), rt).value();
  out.local = platform::udp::from_ipv6_form(ep.local_addr().value());
  QadClient client(ep, tls);
  rt.block_on([&]() -> asio::awaitable<void> {
    auto conn = co_await client.create_conn(server, name);
    if (!conn) {
      // The co_return leaves only the coroutine, so the endpoint is still closed below on the
      // failure path.
      out.error = conn.error().display();
      co_return;
    }
    auto watch = conn->watch_observed_address();
    auto seen = co_await watch.next();
    if (seen) out.observed = platform::udp::from_ipv6_form(*seen);
    conn->close(0, "done");
  }());
  ep.close(0, "done");
  return out;
}

TEST(QadClient, LearnsItsAddressFromTheRelayFixtureOnBothFamilies) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto relay = testing::start_relay_fixture({"--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--tls",
                                             lab.chain_file.string(), lab.key_file.string(), "--qad", "0"},
                                            "listening qad ::1", "qad");
  const auto port4 = relay.port("qad", "127.0.0.1"), port6 = relay.port("qad", "::1");
  ASSERT_TRUE(port4 && port6) << relay.child->report();
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto tls = pq::crypto::make_x509_client_tls_config(pq::crypto::default_crypto_provider(), lab.ca).value();
  struct Row {
    const char* ip;
    std::uint16_t port;
    const char* name;  // a relay URL's host text
  };
  // The third row dials the IPv4 port again under a host name, so the certificate is matched once
  // by DNS name as well as by IP address.
  const Row rows[] = {{"127.0.0.1", port4, "127.0.0.1"}, {"::1", port6, "[::1]"}, {"127.0.0.1", port4, "relay.test"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = discover(*rt, tls, {asio::ip::make_address(row.ip), row.port}, row.name);
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_TRUE(got.observed);
    EXPECT_EQ(*got.observed, *got.local);
    // Rebuilds the address as the fixture prints it, with brackets for IPv6: port 50000 on ::1
    // gives "qad [::1]:50000 observed". The line comes from another process and may lag behind the
    // client's result, hence the wait of up to 3 s.
    const std::string host = got.local->address().is_v6() ? "[" + got.local->address().to_string() + "]"
                                                           : got.local->address().to_string();
    EXPECT_TRUE(relay.child->wait_for_output("qad " + host + ":" + std::to_string(got.local->port()) + " observed",
                                             std::chrono::seconds(3)))
        << relay.child->report();
  }
  rt->shutdown();
}

// In custom-verifier mode the application's check decides on address-discovery servers too: it
// accepts the fixture's chain although no root is trusted, or refuses it with its own reason.
TEST(QadClient, TheCustomVerifierDecidesOnTheAddressDiscoveryServer) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto relay = testing::start_relay_fixture(
      {"--listen", "127.0.0.1:0", "--tls", lab.chain_file.string(), lab.key_file.string(), "--qad", "0"},
      "listening qad 127.0.0.1", "qad-verifier");
  const auto port = relay.port("qad", "127.0.0.1");
  ASSERT_TRUE(port) << relay.child->report();
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  tls::TlsProviderSuites provider;
  provider.tls13 = {"TLS_AES_128_GCM_SHA256"};
  provider.groups = {pq::crypto::KxGroup::X25519};
  // The QUIC suites are a list of their own beside the TLS 1.3 names; the test needs the `quic`
  // part of the resulting configuration.
  provider.quic_tls13 = {pq::crypto::CipherSuite::Aes128GcmSha256};
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepting" : "refusing");
    // Declared inside the loop so that values from the accepting round can't satisfy the checks of
    // the refusing one. The verifier writes to them by reference, so they must outlive `config`,
    // which is declared after them.
    std::string seen_name;
    std::size_t seen_chain = 0;
    tls::CaRootsConfig roots{
        tls::CaRootsMode::CustomVerifier,
        {},
        [&seen_name, &seen_chain, accept](const tls::TlsProviderSuites&)
            -> platform::error::Result<tls::CertVerifier, platform::error::Error> {
          // Two layers: the outer function gets the provider's suites and builds the verifier, and
          // the inner one runs on the server's chain. An empty optional accepts the chain, an
          // error refuses it.
          return tls::CertVerifier([&seen_name, &seen_chain, accept](
                                       const std::vector<std::vector<std::uint8_t>>& chain,
                                       std::string_view name) -> std::optional<platform::error::Error> {
            seen_name = std::string(name);
            seen_chain = chain.size();
            if (accept) return std::nullopt;
            return platform::error::Error("not this relay");
          });
        }};
    auto config = tls::default_tls_client_config(roots, provider);
    ASSERT_TRUE(config) << config.error().message();
    ASSERT_TRUE((*config)->quic);
    auto got = discover(*rt, *(*config)->quic, {asio::ip::make_address("127.0.0.1"), port}, "relay.test");
    EXPECT_EQ(seen_name, "relay.test");
    EXPECT_GE(seen_chain, 1u);
    if (accept) {
      EXPECT_FALSE(got.error) << *got.error;
      // Compares two optionals, and two empty ones would be equal; since discover() always fills
      // `local`, this also proves that an address was observed.
      EXPECT_EQ(got.observed, got.local);
    } else {
      ASSERT_TRUE(got.error);
      EXPECT_NE(got.error->find("not this relay"), std::string::npos) << *got.error;
    }
  }
  rt->shutdown();
}

// A server that takes the packets and never answers: create_conn gives up as Connection when the
// handshake times out on the endpoint's clock (virtual here, moved in steps with a moment of real
// time after each). A closed endpoint refuses at once as Connect and sends nothing.
TEST(QadClient, ASilentServerEndsAsConnectionAndAClosedEndpointSendsNothing) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto tls = pq::crypto::make_x509_client_tls_config(pq::crypto::default_crypto_provider(), lab.ca).value();
  // This context is never run. The socket is used with direct calls only, so arriving packets just
  // wait in its receive buffer.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Without this, the receive in drain() would block once the buffer is empty instead of returning
  // the error that ends its loop.
  silent.non_blocking(true);
  const auto target = silent.local_endpoint();
  // Counts the waiting datagrams and discards them, so each call reports only what arrived since
  // the one before.
  auto drain = [&silent] {
    std::size_t n = 0;
    std::array<std::uint8_t, 2048> buf{};
    for (;;) {
      boost::system::error_code ec;
      silent.receive(asio::buffer(buf), 0, ec);
      if (ec) return n;
      ++n;
    }
  };

  platform::async::testing::VirtualClock clock;
  pq::driver::EndpointConfig config;
  // Only a pointer is stored, so the clock is declared before the endpoint and is destroyed after
  // it.
  config.clock = &clock;
  auto ep = Endpoint::create(config, std::nullopt,
                             UdpDatagramSocket::bind({{asio::ip::make_address("127.0.0.1"), 0}}).value(), *rt)
                .value();
  QadClient client(ep, tls);
  const auto start = clock.now();
  std::optional<QadErrorKind> kind;
  std::string display;
  rt->block_on([&]() -> asio::awaitable<void> {
    // Shared between the loop and the spawned coroutine, so the slot still exists if the loop
    // gives up while the attempt is pending.
    auto done = std::make_shared<std::optional<platform::error::Result<pq::driver::Connection, QadError>>>();
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](QadClient& c, asio::ip::udp::endpoint to, decltype(done) out) -> asio::awaitable<void> {
          auto r = co_await c.create_conn(to, "relay.test");
          out->emplace(std::move(r));
        }(client, target, done),
        asio::detached);
    // Each round moves virtual time by 250 ms and then sleeps 2 ms of real time, so the endpoint
    // can act on timers that came due. The 120 s limit is 480 rounds, about a second of real
    // sleep, and turns a missing timeout into a test failure instead of a hang.
    while (!*done && clock.now() - start < std::chrono::seconds(120)) {
      clock.advance(std::chrono::milliseconds(250));
      co_await platform::async::sleep_for(platform::async::Clock::real(), std::chrono::milliseconds(2));
    }
    // `kind` stays empty both when the attempt never ended and when it succeeded, so the single
    // check after the loop catches either.
    if (*done && !**done) {
      kind = (**done).error().kind();
      display = (**done).error().display();
    }
  }());
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, QadErrorKind::Connection);
  EXPECT_NE(display, "Error::Connection");
  const auto waited = clock.now() - start;
  // The window surrounds the client's 35 s idle timeout. Time moves in 250 ms steps, so the end
  // may be noticed slightly after the deadline.
  EXPECT_GE(waited, std::chrono::seconds(30));
  EXPECT_LE(waited, std::chrono::seconds(36));
  // Also empties the buffer, which the zero count at the end relies on: packets left over from
  // this attempt would be taken for the refused client's.
  EXPECT_GT(drain(), 0u);  // the Initial packets came
  ep.close(0, "done");

  auto closed = Endpoint::create({}, std::nullopt,
                                 UdpDatagramSocket::bind({{asio::ip::make_address("127.0.0.1"), 0}}).value(), *rt)
                    .value();
  closed.close(0, "gone");
  QadClient refused(closed, tls);
  // Dials the same silent socket, so a packet sent in spite of the refusal would be counted there.
  auto r = rt->block_on(refused.create_conn(target, "relay.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QadErrorKind::Connect);
  // Real time, so that a stray packet could still arrive before the count; checking at once might
  // miss it.
  rt->block_on(platform::async::sleep_for(platform::async::Clock::real(), std::chrono::milliseconds(200)));
  EXPECT_EQ(drain(), 0u);
  rt->shutdown();
}

}  // namespace
}  // namespace corvane_relay::quic

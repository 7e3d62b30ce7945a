// The address-discovery client against a QUIC server in this process on loopback (in a namespace of
// the test's own) that reports observed addresses, with a certificate of the test CA.

#include "corvane_relay/quic/qad_client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/runtime.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "support/net/namespace.h"
#include "support/process/test_ca.h"

namespace corvane_relay::quic {
namespace {

namespace asio = boost::asio;
namespace pq = platform::quic;
using pq::driver::Endpoint;
using pq::driver::UdpDatagramSocket;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Lab {
  std::unique_ptr<test_support::net::Namespace> ns;
  std::string ca;
  std::string chain, key;
};

Lab make_lab() {
  Lab lab;
  auto ca = test_support::process::TestCa::shared();
  EXPECT_TRUE(ca);
  if (!ca) return lab;
  lab.ca = read((*ca)->ca_pem());
  auto leaf = (*ca)->leaf("qad", {"relay.test"}, {"127.0.0.1", "::1"});
  EXPECT_TRUE(leaf);
  if (!leaf) return lab;
  lab.chain = read(leaf->chain);
  lab.key = read(leaf->key);
  auto ns = test_support::net::Namespace::create_lone();
  EXPECT_TRUE(ns) << ns.error().message();
  if (ns) lab.ns = std::move(*ns);
  return lab;
}

TEST(QadClient, OffersOneAlpnWithItsOwnTransportSettings) {
  auto lab = make_lab();
  ASSERT_TRUE(lab.ns);
  auto inside = lab.ns->enter();
  ASSERT_TRUE(inside);
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  auto tls = pq::crypto::make_x509_client_tls_config(pq::crypto::default_crypto_provider(), lab.ca).value();
  tls.alpn_protocols = {"h2", "other"};
  auto ep = Endpoint::create({}, std::nullopt,
                             UdpDatagramSocket::bind({{asio::ip::make_address("127.0.0.1"), 0}}).value(), *rt)
                .value();
  QadClient client(ep, tls);
  EXPECT_EQ(client.tls().alpn_protocols, std::vector<std::string>{"/corvane-qad/0"});
  pq::ConnectionConfig want;
  want.idle_timeout = std::chrono::seconds(35);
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
  for (const char* family : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(family);
    const auto ip = asio::ip::make_address(family);
    for (const char* server_alpn : {"/corvane-qad/0", "/other/0"}) {
      SCOPED_TRACE(server_alpn);
      auto server_tls =
          pq::crypto::make_x509_server_tls_config(pq::crypto::default_crypto_provider(), lab.chain, lab.key).value();
      server_tls.alpn_protocols = {server_alpn};
      pq::driver::EndpointConfig server_config;
      server_config.transport.address_discovery = pq::AddressDiscoveryRole::Send;
      auto ss = UdpDatagramSocket::bind({{ip, 0}}).value();
      const auto server_addr = platform::udp::from_ipv6_form(ss->local_addr().value());
      auto server = Endpoint::create(server_config, server_tls, std::move(ss), *rt).value();
      auto ep = Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({{ip, 0}}).value(), *rt).value();
      const auto local = platform::udp::from_ipv6_form(ep.local_addr().value());
      QadClient client(ep, client_tls);
      const bool qad = std::string(server_alpn) == "/corvane-qad/0";
      rt->block_on([&]() -> asio::awaitable<void> {
        auto accepting = [](Endpoint s, std::shared_ptr<std::optional<pq::driver::Connection>> keep) -> asio::awaitable<void> {
          auto in = co_await s.accept();
          if (!in) co_return;
          auto connecting = std::move(*in).accept();
          if (!connecting) co_return;
          auto c = co_await connecting->established();
          if (c) keep->emplace(std::move(*c));
        };
        auto held = std::make_shared<std::optional<pq::driver::Connection>>();
        asio::co_spawn(co_await asio::this_coro::executor, accepting(server, held), asio::detached);
        // An IPv6 relay URL's host text, brackets and all.
        std::string name = ip.is_v6() ? "[::1]" : "127.0.0.1";
        auto conn = co_await client.create_conn(server_addr, name);
        if (!qad) {
          EXPECT_FALSE(conn);
          if (!conn) {
            EXPECT_EQ(conn.error().kind(), QadErrorKind::Connection);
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
        if (seen) EXPECT_EQ(platform::udp::from_ipv6_form(*seen), local);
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
  ep.close(0, "gone");
  QadClient client(ep, client_tls);
  auto r = rt->block_on(client.create_conn({asio::ip::make_address("127.0.0.1"), 9}, "relay.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), QadErrorKind::Connect);
  EXPECT_EQ(QadError::no_observed_addr().display(), "Error::NoObservedAddr");
  rt->shutdown();
}

}  // namespace
}  // namespace corvane_relay::quic

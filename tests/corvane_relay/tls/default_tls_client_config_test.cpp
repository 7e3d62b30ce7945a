// The relay TLS client configuration in real handshakes: a server in this process on loopback (in a
// namespace of the test's own) presenting a certificate of the test CA, made at test time.

#include "corvane_relay/tls/default_tls_client_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/tls_identity.h"
#include "support/net/namespace.h"
#include "support/process/test_ca.h"

namespace corvane_relay::tls {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TlsProviderSuites provider(bool tls12 = true) {
  TlsProviderSuites p;
  p.tls13 = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
  if (tls12) p.tls12_ecdhe_aead = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"};
  p.groups = {platform::quic::crypto::KxGroup::X25519, platform::quic::crypto::KxGroup::Secp256r1};
  p.quic_tls13 = {platform::quic::crypto::CipherSuite::Aes128GcmSha256};
  return p;
}

struct Handshake {
  bool ok = false;
  std::string error;
  int version = 0;
  bool reused = false;
};

class RelayTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_pem_ = read((*ca)->ca_pem());
    auto leaf = (*ca)->leaf("relay-tls", {"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    chain_ = leaf->chain;
    key_ = leaf->key;
    auto other = test_support::process::TestCa::create("other-ca");
    ASSERT_TRUE(other) << other.error().message();
    auto stranger = other->leaf("stranger", {"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(stranger) << stranger.error().message();
    stranger_chain_ = stranger->chain;
    stranger_key_ = stranger->key;
    other_.emplace(std::move(*other));
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
  }
  static void TearDownTestSuite() { ns_.reset(); }

  // Handshakes of the client configuration `config` with a server presenting `chain` (TLS up to
  // `server_max`), naming the server `host`; `times` handshakes in a row, the last one reported.
  Handshake handshake(const RelayTlsClientConfig& config, const std::string& host, bool stranger = false,
                      int server_max = TLS1_3_VERSION, int times = 1) {
    auto entered = ns_->enter();
    EXPECT_TRUE(entered);
    asio::io_context io;
    asio::ssl::context server(asio::ssl::context::tls_server);
    server.use_certificate_chain_file((stranger ? stranger_chain_ : chain_).string());
    server.use_private_key_file((stranger ? stranger_key_ : key_).string(), asio::ssl::context::pem);
    SSL_CTX_set_max_proto_version(server.native_handle(), server_max);
    Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    Handshake out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < times; ++i) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            asio::ssl::stream<Tcp::socket> s(std::move(sock), server);
            boost::system::error_code ec;
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < times; ++i) {
            asio::ssl::stream<Tcp::socket> s(io, *config.tcp);
            co_await s.next_layer().async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::use_awaitable);
            auto named = platform::http::expect_server_identity(s.native_handle(), host);
            EXPECT_TRUE(named);
            boost::system::error_code ec;
            co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            out = Handshake{!ec, ec.message(), SSL_version(s.native_handle()), SSL_session_reused(s.native_handle()) == 1};
            if (!ec) {
              boost::system::error_code ignored;
              s.next_layer().close(ignored);
            }
          }
        },
        asio::detached);
    io.run();
    return out;
  }

  static std::unique_ptr<test_support::net::Namespace> ns_;
  static std::string ca_pem_;
  static std::filesystem::path chain_, key_, stranger_chain_, stranger_key_;
  static std::optional<test_support::process::TestCa> other_;
};

std::unique_ptr<test_support::net::Namespace> RelayTlsTest::ns_;
std::string RelayTlsTest::ca_pem_;
std::filesystem::path RelayTlsTest::chain_, RelayTlsTest::key_, RelayTlsTest::stranger_chain_,
    RelayTlsTest::stranger_key_;
std::optional<test_support::process::TestCa> RelayTlsTest::other_;

TEST_F(RelayTlsTest, TheRootModesDecideWhetherTheTestCaIsTrusted) {
  struct Case {
    const char* name;
    std::optional<CaRootsConfig> roots;
    const char* host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"built-in roots alone", std::nullopt, "relay.test", false},
      {"built-in roots and the test CA", CaRootsConfig{CaRootsMode::BuiltInRoots, {ca_pem_}, {}}, "relay.test", true},
      {"the test CA alone", CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, "relay.test", true},
      {"the IP address SAN", CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, "127.0.0.1", true},
      {"a name the certificate lacks", CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, "other.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = default_tls_client_config(c.roots, provider());
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE((*config)->quic.has_value());
    auto h = handshake(**config, c.host);
    EXPECT_EQ(h.ok, c.accepted) << h.error;
  }
}

TEST_F(RelayTlsTest, ExtraRootsOnlyWithoutAnyAnchorIsRefused) {
  auto config = default_tls_client_config(CaRootsConfig{CaRootsMode::ExtraRootsOnly, {}, {}}, provider());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "no root anchors");
}

TEST_F(RelayTlsTest, VersionsAndNoResumption) {
  auto config = default_tls_client_config(CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, provider());
  ASSERT_TRUE(config);
  auto v13 = handshake(**config, "relay.test", false, TLS1_3_VERSION, 2);
  EXPECT_TRUE(v13.ok) << v13.error;
  EXPECT_EQ(v13.version, TLS1_3_VERSION);
  EXPECT_FALSE(v13.reused);
  auto v12 = handshake(**config, "relay.test", false, TLS1_2_VERSION, 2);
  EXPECT_TRUE(v12.ok) << v12.error;
  EXPECT_EQ(v12.version, TLS1_2_VERSION);
  EXPECT_FALSE(v12.reused);
  // A provider without TLS 1.2 suites offers TLS 1.3 alone.
  auto only13 = default_tls_client_config(CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, provider(false));
  ASSERT_TRUE(only13);
  EXPECT_FALSE(handshake(**only13, "relay.test", false, TLS1_2_VERSION).ok);
}

TEST_F(RelayTlsTest, ACustomVerifierDecidesAlone) {
  std::string seen_name;
  std::size_t seen_chain = 0;
  auto make = [&](bool accept) {
    return CaRootsConfig{CaRootsMode::CustomVerifier,
                         {},
                         [&seen_name, &seen_chain, accept](const TlsProviderSuites&)
                             -> platform::error::Result<CertVerifier, platform::error::Error> {
                           return CertVerifier([&seen_name, &seen_chain, accept](
                                                   const std::vector<std::vector<std::uint8_t>>& chain,
                                                   std::string_view name) -> std::optional<platform::error::Error> {
                             seen_name = std::string(name);
                             seen_chain = chain.size();
                             if (accept) return std::nullopt;
                             return platform::error::Error("refused");
                           });
                         }};
  };
  auto accepting = default_tls_client_config(make(true), provider());
  ASSERT_TRUE(accepting);
  auto h = handshake(**accepting, "relay.test", /*stranger=*/true);
  EXPECT_TRUE(h.ok) << h.error;
  EXPECT_EQ(seen_name, "relay.test");
  EXPECT_GE(seen_chain, 1u);
  auto refusing = default_tls_client_config(make(false), provider());
  ASSERT_TRUE(refusing);
  EXPECT_FALSE(handshake(**refusing, "relay.test").ok);

  CaRootsConfig failing{CaRootsMode::CustomVerifier, {},
                        [](const TlsProviderSuites&) -> platform::error::Result<CertVerifier, platform::error::Error> {
                          return tl::unexpected(platform::error::Error("no verifier here"));
                        }};
  auto failed = default_tls_client_config(failing, provider());
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "no verifier here");
}

}  // namespace
}  // namespace corvane_relay::tls

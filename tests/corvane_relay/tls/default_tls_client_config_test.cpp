// The relay TLS client configuration in real handshakes: a server in this process on loopback (in a
// namespace of the test's own) presenting a certificate of the test CA, made at test time.

#include "corvane_relay/tls/default_tls_client_config.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "corvane_relay/relay_fixture_child.h"
#include "corvane_relay/test_ca_tls.h"
#include "support/net/namespace.h"
#include "support/log/captured_log.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace corvane_relay::tls {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Runs real TLS handshakes against configurations built by default_tls_client_config and checks
// which servers they accept, at which version. Suite setup makes one certificate from the shared
// test CA, a second from an unrelated CA, and a network namespace that the tests share. A test
// builds a configuration and passes it to handshake, which serves in process, or to
// fixture_handshake, which talks to a child process; both leave the client side to spawn_client
// and return a Handshake. The system store test starts this same binary again with another bundle
// mounted and reads the verdict from its standard output.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passing false yields suites for TLS 1.3 only, so a configuration built from them shares no
// version with a server capped at 1.2.
TlsProviderSuites provider(bool tls12 = true) { return test_support::relay::provider_suites(tls12); }

// The client's view of one handshake. The defaults read as a failure with an empty error, which is
// what remains if the client coroutine ends before the handshake, for instance because the
// connection failed. Only `ok` tells success: the other fields are filled after a refusal too.
struct Handshake {
  bool ok = false;
  std::string error;
  int version = 0;
  bool reused = false;
};

class RelayTlsTest : public ::testing::Test {
 protected:
  // Runs once before the first test. The fixture's static members are empty until then, so test
  // bodies may read them but static initialisers may not.
  static void SetUpTestSuite() {
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca) << ca.error().message();
    ca_pem_ = read((*ca)->ca_pem());
    auto leaf = (*ca)->leaf("relay-tls", {"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(leaf) << leaf.error().message();
    chain_ = leaf->chain;
    key_ = leaf->key;
    // The second CA issues a certificate with the same name and address as the first, so the
    // issuer is what sets the two apart, not a name mismatch.
    auto other = test_support::process::TestCa::create("other-ca");
    ASSERT_TRUE(other) << other.error().message();
    auto stranger = other->leaf("stranger", {"relay.test"}, {"127.0.0.1"});
    ASSERT_TRUE(stranger) << stranger.error().message();
    stranger_chain_ = stranger->chain;
    stranger_key_ = stranger->key;
    // Moved only after the leaf has been issued, and then held for the whole suite instead of
    // ending with this function.
    other_.emplace(std::move(*other));
    auto ns = test_support::net::Namespace::create_lone();
    ASSERT_TRUE(ns) << ns.error().message();
    ns_ = std::move(*ns);
  }
  // Releases the namespace when the suite ends rather than during static destruction at process
  // exit.
  static void TearDownTestSuite() { ns_.reset(); }

  // Handshakes of the client configuration `config` with a server presenting `chain` (TLS up to
  // `server_max`), naming the server `host`; `times` handshakes in a row, the last one reported.
  Handshake handshake(const RelayTlsClientConfig& config, const std::string& host, bool stranger = false,
                      int server_max = TLS1_3_VERSION, int times = 1) {
    // The guard lives until the function returns, so the acceptor and the client socket are both
    // opened inside the namespace. Loopback is separate in each network namespace, and a client
    // outside would not reach this server.
    auto entered = ns_->enter();
    EXPECT_TRUE(entered);
    asio::io_context io;
    asio::ssl::context server(asio::ssl::context::tls_server);
    // Certificate and key switch on the same flag because the key has to match the certificate
    // presented.
    server.use_certificate_chain_file((stranger ? stranger_chain_ : chain_).string());
    server.use_private_key_file((stranger ? stranger_key_ : key_).string(), asio::ssl::context::pem);
    // This caps the server alone. With TLS1_2_VERSION a client that offers both versions settles
    // on 1.2, and one that offers only 1.3 fails the handshake.
    SSL_CTX_set_max_proto_version(server.native_handle(), server_max);
    // Port 0 lets the kernel pick a free port, read back on the next line. The acceptor is already
    // listening when the client is spawned, so the connection cannot arrive too early.
    Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = acceptor.local_endpoint().port();
    Handshake out;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The server accepts exactly as many connections as the client makes. One more accept
          // would stay pending and io.run() would not return.
          for (int i = 0; i < times; ++i) {
            auto sock = co_await acceptor.async_accept(asio::use_awaitable);
            // Each round gets a new stream but the same server context, so session state held by
            // the context carries over from one round to the next.
            asio::ssl::stream<Tcp::socket> s(std::move(sock), server);
            boost::system::error_code ec;
            // A refused handshake lands in `ec` instead of throwing, so the loop goes on to the
            // next round. The server's error is dropped because the client's result is the one
            // reported.
            co_await s.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
          }
        },
        asio::detached);
    // Spawning only queues the client; both coroutines make progress inside io.run(). They refer
    // to locals of this function, so run() has to finish before the function returns.
    spawn_client(io, config, host, port, times, out);
    io.run();
    return out;
  }

  // The same against the relay fixture listening on 127.0.0.1:`port` of the namespace.
  Handshake fixture_handshake(const RelayTlsClientConfig& config, const std::string& host, std::uint16_t port,
                              int times = 1) {
    // The fixture was started in this namespace, so its loopback port can be reached only from
    // inside it.
    auto entered = ns_->enter();
    EXPECT_TRUE(entered);
    asio::io_context io;
    Handshake out;
    spawn_client(io, config, host, port, times, out);
    io.run();
    return out;
  }

  // Queues `times` client connections on `io`. `io`, `config` and `out` are captured by reference
  // and must outlive the caller's io.run(), while host, port and times are copied into the
  // coroutine's lambda.
  static void spawn_client(asio::io_context& io, const RelayTlsClientConfig& config, const std::string& host,
                           std::uint16_t port, int times, Handshake& out) {
    asio::co_spawn(
        io,
        [&io, &config, host, port, times, &out]() -> asio::awaitable<void> {
          for (int i = 0; i < times; ++i) {
            // The stream is new in each round while the TLS context belongs to the configuration,
            // so any session the configuration kept would be at hand in the second round.
            asio::ssl::stream<Tcp::socket> s(io, *config.tcp);
            // The connection goes to loopback whatever `host` says. That is why "other.test" needs
            // no name resolution and fails on identity, not on connecting.
            co_await s.next_layer().async_connect(Tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::use_awaitable);
            // The expected identity must be set before the handshake, since the certificate is
            // checked during it.
            auto named = platform::http::expect_server_identity(s.native_handle(), host);
            EXPECT_TRUE(named);
            boost::system::error_code ec;
            co_await s.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            // Written after every round, failed or not, so the caller sees the last one: with
            // `times` 2, `reused` tells whether the second handshake resumed a session.
            out = Handshake{!ec, ec.message(), SSL_version(s.native_handle()), SSL_session_reused(s.native_handle()) == 1};
            // After a success the socket is closed at once without a TLS shutdown; the overload
            // taking an error code keeps a failing close from throwing out of the coroutine.
            if (!ec) {
              boost::system::error_code ignored;
              s.next_layer().close(ignored);
            }
          }
        },
        asio::detached);
  }

  // Static because setup runs without a fixture object, while gtest makes a new object for each
  // test.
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
  // The first three cases keep the host and vary the roots; the last two keep the roots and vary
  // the host. An accepted case therefore needs both a trusted issuer and a matching name. With
  // BuiltInRoots the PEM is added to the system roots, with ExtraRootsOnly it replaces them.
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
    // The handshakes here use only the TCP context, so the QUIC half is checked just for being
    // present.
    EXPECT_TRUE((*config)->quic.has_value());
    auto h = handshake(**config, c.host);
    EXPECT_EQ(h.ok, c.accepted) << h.error;
  }
}

TEST_F(RelayTlsTest, ExtraRootsOnlyWithoutAnyAnchorIsRefused) {
  // With no anchor, no server could ever be verified, so the mistake is reported when the
  // configuration is built and not at the first handshake.
  auto config = default_tls_client_config(CaRootsConfig{CaRootsMode::ExtraRootsOnly, {}, {}}, provider());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "no root anchors");
}

TEST_F(RelayTlsTest, VersionsAndNoResumption) {
  auto config = default_tls_client_config(CaRootsConfig{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}}, provider());
  ASSERT_TRUE(config);
  // Two rounds are run and the second is reported, the first being a full handshake in any case.
  auto v13 = handshake(**config, "relay.test", false, TLS1_3_VERSION, 2);
  EXPECT_TRUE(v13.ok) << v13.error;
  EXPECT_EQ(v13.version, TLS1_3_VERSION);
  EXPECT_FALSE(v13.reused);
  // The same configuration object now meets a server capped at 1.2, so one configuration covers
  // both versions.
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
  // The verifiers below write to these by reference, so they are declared before the
  // configurations that hold those verifiers.
  std::string seen_name;
  std::size_t seen_chain = 0;
  // Builds a factory that in turn returns the verifier. `accept` is copied into both lambdas
  // because it is a parameter of `make` and is gone by the time they run.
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
                             // An empty optional means the certificate is accepted; an Error
                             // refuses it.
                             if (accept) return std::nullopt;
                             return platform::error::Error("refused");
                           });
                         }};
  };
  auto accepting = default_tls_client_config(make(true), provider());
  ASSERT_TRUE(accepting);
  // The certificate comes from the unrelated CA and no roots are given, so only the verifier can
  // have accepted it. The refusing case below turns this round with the test CA's own certificate.
  auto h = handshake(**accepting, "relay.test", /*stranger=*/true);
  EXPECT_TRUE(h.ok) << h.error;
  // Checked before the refusing handshake, whose verifier writes to the same variables.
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
  // The factory's error arrives as the cause of an outer error, so the pointer is checked before
  // it is followed.
  ASSERT_NE(failed.error().cause(), nullptr);
  EXPECT_EQ(failed.error().cause()->message(), "no verifier here");
}

TEST_F(RelayTlsTest, HandshakesWithTheRelayFixture) {
  auto start = [](std::vector<std::string> extra, const char* tag) {
    std::vector<std::string> args{"--listen-tls", "127.0.0.1:0", "--tls", chain_.string(), key_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return testing::start_relay_fixture(args, "listening wss", tag);
  };
  // Declared outside the block so that the children outlive the namespace guard. They keep the
  // namespace they were started in, and fixture_handshake enters it anew for each case.
  std::optional<testing::RelayFixtureChild> relay, relay12;
  {
    auto inside = ns_->enter();
    ASSERT_TRUE(inside);
    relay.emplace(start({}, "tls"));
    relay12.emplace(start({"--tls-max", "1.2"}, "tls12"));
  }
  const auto port = relay->port("wss", "127.0.0.1"), port12 = relay12->port("wss", "127.0.0.1");
  ASSERT_TRUE(port && port12) << relay->child->report() << relay12->child->report();
  auto verifier = [](bool accept) {
    return CaRootsConfig{CaRootsMode::CustomVerifier,
                         {},
                         [accept](const TlsProviderSuites&) -> platform::error::Result<CertVerifier, platform::error::Error> {
                           return CertVerifier([accept](const std::vector<std::vector<std::uint8_t>>&,
                                                        std::string_view) -> std::optional<platform::error::Error> {
                             if (accept) return std::nullopt;
                             return platform::error::Error("refused");
                           });
                         }};
  };
  const CaRootsConfig ca_only{CaRootsMode::ExtraRootsOnly, {ca_pem_}, {}};
  struct Case {
    const char* name;
    std::optional<CaRootsConfig> roots;
    const char* host;
    std::uint16_t port;
    int version;  // 0: refused
  };
  const std::vector<Case> cases = {
      {"built-in roots alone", std::nullopt, "relay.test", port, 0},
      {"built-in roots and the test CA", CaRootsConfig{CaRootsMode::BuiltInRoots, {ca_pem_}, {}}, "relay.test", port,
       TLS1_3_VERSION},
      {"the test CA alone", ca_only, "relay.test", port, TLS1_3_VERSION},
      {"the IP address SAN", ca_only, "127.0.0.1", port, TLS1_3_VERSION},
      {"a name the certificate lacks", ca_only, "other.test", port, 0},
      {"a fixture of TLS 1.2 at most", ca_only, "relay.test", port12, TLS1_2_VERSION},
      {"an accepting verifier", verifier(true), "relay.test", port, TLS1_3_VERSION},
      {"a refusing verifier", verifier(false), "relay.test", port, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = default_tls_client_config(c.roots, provider());
    ASSERT_TRUE(config) << config.error().message();
    // Two in a row: the second is a full handshake too.
    auto h = fixture_handshake(**config, c.host, c.port, 2);
    EXPECT_EQ(h.ok, c.version != 0) << h.error;
    // The version of a refused handshake means nothing, so the checks below apply only where
    // success was both expected and seen.
    if (!h.ok || c.version == 0) continue;
    EXPECT_EQ(h.version, c.version);
    EXPECT_FALSE(h.reused);
  }
}

// The half that runs in a child with its own mount namespace, started by the test below in the
// network namespace of its fixture: the default configuration built from the
// bundle as mounted, one handshake with the fixture, and the bundle WARNs, printed for the parent.
TEST_F(RelayTlsTest, SystemStoreChild) {
  const char* port = std::getenv("KESTRUNE_RELAY_TLS_CHILD_PORT");
  // In an ordinary run the variable is unset and the test skips; the parent test sets it for its
  // child.
  if (port == nullptr) GTEST_SKIP() << "runs only as the system store test's child";
  // Capturing starts before the configuration is built, because the bundle is read, and any
  // warning raised, during that call.
  test_support::CapturedLog log("corvane_relay::tls=warn");
  auto config = default_tls_client_config(std::nullopt, provider());
  ASSERT_TRUE(config) << config.error().message();
  asio::io_context io;
  Handshake h;
  // ns_ is not entered here: the process already inherited the fixture's network namespace, while
  // its own suite setup made a different one in which nothing listens.
  spawn_client(io, **config, "relay.test", static_cast<std::uint16_t>(std::stoi(port)), 1, h);
  io.run();
  for (const auto& e : log.events())
    if (e.level == platform::log::Level::Warn) std::printf("warn: %s\n", e.line.c_str());
  // A refusal is printed, not failed, since the parent expects one for the empty bundle and still
  // requires exit status 0.
  std::printf("handshake %s\n", h.ok ? "accepted" : "refused");
}

// The built-in roots are the system bundle read at the call: a child whose mount namespace shows the
// test CA there accepts the fixture; one that shows an empty file refuses it, warning with the path.
TEST_F(RelayTlsTest, TheSystemStoreIsTheBundleFile) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("relay-tls-bundle-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, so the file is complete before
  // a child mounts it.
  std::ofstream(dir / "test-ca.crt") << ca_pem_;
  std::ofstream(dir / "empty.crt").flush();
  // Held for the whole test, so the fixture and both children inherit this namespace.
  auto inside = ns_->enter();
  ASSERT_TRUE(inside);
  auto relay = testing::start_relay_fixture(
      {"--listen-tls", "127.0.0.1:0", "--tls", chain_.string(), key_.string()}, "listening wss", "bundle");
  const auto port = relay.port("wss", "127.0.0.1");
  ASSERT_TRUE(port) << relay.child->report();
  // Resolved here because /proc/self means whichever process reads it, and the path is handed to
  // another command.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* bundle;
    const char* outcome;
    bool warned;
  };
  for (const Case& c : {Case{"test-ca.crt", "handshake accepted", false}, Case{"empty.crt", "handshake refused", true}}) {
    SCOPED_TRACE(c.bundle);
    const auto argv = test_support::process::trust_mount_argv(
        {{dir / c.bundle, test_support::process::kSystemBundle}},
        {self, "--gtest_filter=RelayTlsTest.SystemStoreChild"});
    test_support::process::Child::Options o;
    o.env = {"KESTRUNE_RELAY_TLS_CHILD_PORT=" + std::to_string(port)};
    test_support::process::Child child(argv, dir / "child.out", dir / "child.err", o);
    // Status 0 alone would also fit a skipped test, so the printed outcome is checked next.
    ASSERT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.report();
    const std::string out = child.out();
    EXPECT_NE(out.find(c.outcome), std::string::npos) << child.report();
    const auto warn = out.find("warn: ");
    EXPECT_EQ(warn != std::string::npos, c.warned) << child.report();
    if (c.warned && warn != std::string::npos) {
      // Cuts the one line that starts at `warn`, so the path must appear in the warning itself and
      // not elsewhere in the output.
      const std::string line = out.substr(warn, out.find('\n', warn) - warn);
      EXPECT_NE(line.find(test_support::process::kSystemBundle), std::string::npos) << line;
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace corvane_relay::tls

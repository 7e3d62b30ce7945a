/*
 * Runs TLS handshakes for QUIC between a client and a server session in memory, without a network.
 * Contexts hold an endpoint's key and crypto provider, configs are made from them, and run creates
 * both sessions and lets pump carry their handshake bytes across. The tests then look at the state
 * left behind: completion or failure, the agreed ALPN and suite, the peer's identity and the
 * secrets. Raw public keys, X.509 certificates, rejected providers and key logging are covered.
 * Key changes queue up in a session until drain_keys collects them.
 */
#include "platform/quic/crypto/tls_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/quic/crypto/initial_protectors.h"
#include "platform/quic/crypto/packet_protector.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"

namespace platform::quic::crypto {
namespace {

// pump visits the levels in this order, so Handshake bytes follow the Initial bytes they depend
// on. 0-RTT is left out because no test here sends early data.
constexpr EncryptionLevel kLevels[] = {EncryptionLevel::Initial, EncryptionLevel::Handshake,
                                       EncryptionLevel::OneRtt};

// The same fill gives the same key pair, so two separate calls of context(1) stand for one
// endpoint identity.
std::shared_ptr<const TlsContext> context(std::uint8_t fill, CryptoProvider provider = default_crypto_provider()) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const TlsContext>(seed, std::move(provider));
}

TlsClientConfig client_config(const std::shared_ptr<const TlsContext>& ctx, std::vector<std::string> alpns) {
  auto c = make_client_tls_config(ctx, false);
  // ASSERT macros need a function returning void, so the helpers that return a value use EXPECT.
  // The false passed above leaves key logging off; TlsKeyLogTest passes true.
  EXPECT_TRUE(c.has_value());
  c->alpn_protocols = std::move(alpns);
  return *c;
}

TlsServerConfig server_config(const std::shared_ptr<const TlsContext>& ctx, std::vector<std::string> alpns) {
  auto c = make_server_tls_config(ctx, false);
  EXPECT_TRUE(c.has_value());
  c->alpn_protocols = std::move(alpns);
  return *c;
}

const std::vector<std::uint8_t> kClientParams = {0x01, 0x02, 0x03};
const std::vector<std::uint8_t> kServerParams = {0x0a, 0x0b};

// Carries handshake bytes both ways, level by level, until nothing moves or a side fails.
void pump(TlsSession& client, TlsSession& server) {
  // The client goes first in each round, so the server can answer within the same round. The cap
  // of 20 turns an exchange that never ends into a test failure instead of a hang.
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (auto [from, to] : {std::pair{&client, &server}, std::pair{&server, &client}}) {
      for (EncryptionLevel level : kLevels) {
        auto bytes = from->take_outgoing(level);
        // Bytes are taken before the failure check, so once either side has failed they are
        // dropped and do not count as movement. The next full round then ends the loop. The other
        // side is not told of the failure and simply stays incomplete.
        if (bytes.empty() || to->failure() || from->failure()) continue;
        moved = true;
        (void)to->provide_data(level, bytes);
      }
    }
    if (!moved) return;
  }
  FAIL() << "handshake did not settle";
}

// The secrets are moved out of the session's queue, so a test that needs them twice must keep the
// returned vector.
std::vector<KeyChange> drain_keys(TlsSession& s) {
  std::vector<KeyChange> out;
  while (auto k = s.poll_key_change()) out.push_back(std::move(*k));
  return out;
}

// Secrets per level as (rx, tx), merged over the changes.
std::map<EncryptionLevel, std::pair<Secret, Secret>> secrets_by_level(const std::vector<KeyChange>& changes) {
  // A change may carry one direction or both, which is why each half is copied only when present.
  // If a level appears again for the same direction, the later secret replaces the earlier one.
  std::map<EncryptionLevel, std::pair<Secret, Secret>> out;
  for (const auto& c : changes) {
    if (c.rx) out[c.level].first = *c.rx;
    if (c.tx) out[c.level].second = *c.tx;
  }
  return out;
}

struct Handshake {
  TlsSession client;
  TlsSession server;
};

Handshake run(const TlsClientConfig& cc, std::string_view server_name, const TlsServerConfig& sc) {
  auto client = TlsSession::client(cc, server_name, kClientParams);
  auto server = TlsSession::server(sc, kServerParams);
  EXPECT_TRUE(client.has_value());
  EXPECT_TRUE(server.has_value());
  // Both sessions are moved to their final place before any bytes flow. Failures during the
  // handshake are not reported here; each test inspects h for the outcome it expects.
  Handshake h{std::move(*client), std::move(*server)};
  pump(h.client, h.server);
  return h;
}

TEST(TlsSessionTest, RawKeyHandshakeIsMutualAndAgreesOnEverything) {
  auto server_ctx = context(1);
  auto client_ctx = context(2);
  // The client's first protocol is unknown to the server, so agreement on the second shows that
  // the overlap is chosen and not just the first offer.
  auto h = run(client_config(client_ctx, {"other", "/kestrune/0"}), endpoint_server_name(server_ctx->public_key()),
               server_config(server_ctx, {"/kestrune/0"}));
  ASSERT_TRUE(h.client.is_handshake_complete()) << (h.client.failure() ? h.client.failure()->message() : "");
  ASSERT_TRUE(h.server.is_handshake_complete()) << (h.server.failure() ? h.server.failure()->message() : "");
  EXPECT_EQ(h.client.alpn(), "/kestrune/0");
  EXPECT_EQ(h.server.alpn(), "/kestrune/0");
  ASSERT_TRUE(h.server.peer_transport_parameters().has_value());
  EXPECT_TRUE(std::ranges::equal(*h.server.peer_transport_parameters(), kClientParams));
  EXPECT_TRUE(std::ranges::equal(*h.client.peer_transport_parameters(), kServerParams));
  EXPECT_EQ(std::get<RawPublicKeySpki>(h.client.peer_identity()), server_ctx->spki());
  EXPECT_EQ(std::get<RawPublicKeySpki>(h.server.peer_identity()), client_ctx->spki());
  EXPECT_EQ(h.client.cipher_suite(), CipherSuite::Aes256GcmSha384);

  // Each side's write secret is the other's read secret, at Handshake and 1-RTT.
  auto c = secrets_by_level(drain_keys(h.client));
  auto s = secrets_by_level(drain_keys(h.server));
  for (EncryptionLevel level : {EncryptionLevel::Handshake, EncryptionLevel::OneRtt}) {
    // An entry exists as soon as one direction was seen; the comparisons below then need both,
    // since a missing secret would not match the peer's.
    ASSERT_TRUE(c.count(level) && s.count(level));
    // The suite hashes with SHA-384, whose output and therefore traffic secret is 48 bytes long.
    EXPECT_EQ(c[level].second.size(), 48u);
    EXPECT_TRUE(c[level].second == s[level].first);
    EXPECT_TRUE(s[level].second == c[level].first);
  }
  EXPECT_FALSE(c.count(EncryptionLevel::ZeroRtt));
}

TEST(TlsSessionTest, NegotiatedSuiteSecretsDriveWorkingProtectors) {
  // ChaCha20 comes first so that it is negotiated. AES-128-GCM must stay in the list, because a
  // provider without it is refused: QUIC Initial packets need it, as TlsConfigTest shows.
  const CryptoProvider chacha{{CipherSuite::ChaCha20Poly1305Sha256, CipherSuite::Aes128GcmSha256},
                              {KxGroup::Secp256r1}};
  auto server_ctx = context(1, chacha);
  auto client_ctx = context(2, chacha);
  auto h = run(client_config(client_ctx, {"x"}), endpoint_server_name(server_ctx->public_key()),
               server_config(server_ctx, {"x"}));
  ASSERT_TRUE(h.client.is_handshake_complete());
  std::optional<KeyChange> tx;
  // Only the 1-RTT secrets matter here: the client's write secret must open at the server as its
  // read secret.
  for (auto& k : drain_keys(h.client))
    if (k.level == EncryptionLevel::OneRtt && k.tx) tx = k;
  std::optional<KeyChange> rx;
  for (auto& k : drain_keys(h.server))
    if (k.level == EncryptionLevel::OneRtt && k.rx) rx = k;
  ASSERT_TRUE(tx && rx);
  EXPECT_EQ(tx->suite, CipherSuite::ChaCha20Poly1305Sha256);
  auto sealer = PacketProtector::from_secret(tx->suite, *tx->tx);
  auto opener = PacketProtector::from_secret(rx->suite, *rx->rx);
  std::vector<std::uint8_t> header = {0x40, 1, 2, 3};
  // Two bytes of plaintext are followed by 16 zero bytes of room for the tag. Sealing works in
  // place, so opening gets all 18 bytes, and it needs the same packet number 7 and the same
  // header, which is authenticated too.
  std::vector<std::uint8_t> buf = {'h', 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  sealer.seal(7, header, std::span(buf).first(2), std::span<std::uint8_t, kTagSize>(buf.data() + 2, kTagSize));
  std::size_t n = 0;
  ASSERT_TRUE(opener.open(7, header, buf, n));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "hi");
}

TEST(TlsSessionTest, AlpnMismatchFailsWithNoApplicationProtocol) {
  auto server_ctx = context(1);
  auto h = run(client_config(context(2), {"a"}), endpoint_server_name(server_ctx->public_key()),
               server_config(server_ctx, {"b"}));
  EXPECT_FALSE(h.client.is_handshake_complete());
  ASSERT_TRUE(h.server.failure().has_value());
  EXPECT_EQ(h.server.failure()->alert(), kAlertNoApplicationProtocol);
  // QUIC reports a TLS alert as 0x100 plus its number; no_application_protocol is 120, which gives
  // 0x178.
  EXPECT_EQ(h.server.failure()->crypto_error_code(), 0x100u + 120);
}

TEST(TlsSessionTest, ClientRefusesServerWhoseKeyIsNotTheDialledOne) {
  // The client dials the key of seed 3 but meets a server holding that of seed 1. The server stays
  // incomplete because the client's final handshake message never reaches it.
  auto h = run(client_config(context(2), {"a"}), endpoint_server_name(context(3)->public_key()),
               server_config(context(1), {"a"}));
  ASSERT_TRUE(h.client.failure().has_value());
  EXPECT_EQ(h.client.failure()->kind(), TlsErrorKind::PeerRejected);
  EXPECT_FALSE(h.client.is_handshake_complete());
  EXPECT_FALSE(h.server.is_handshake_complete());
  // The failure is final.
  EXPECT_FALSE(h.client.provide_data(EncryptionLevel::Handshake, std::vector<std::uint8_t>{1}).has_value());
}

TEST(TlsSessionTest, ClientRefusesServerNamesThatNameNoEndpoint) {
  auto server_ctx = context(1);
  for (std::string name : {std::string("example.com"), std::string("127.0.0.1"),
                           endpoint_server_name(server_ctx->public_key()) + ".x"}) {
    // run still expects the client session to be created, so such a name is refused during the
    // handshake and not at construction. The third name is a valid one spoiled by an extra label.
    auto h = run(client_config(context(2), {"a"}), name, server_config(server_ctx, {"a"}));
    ASSERT_TRUE(h.client.failure().has_value()) << name;
    EXPECT_EQ(h.client.failure()->kind(), TlsErrorKind::PeerRejected) << name;
  }
}

TEST(TlsSessionTest, ServerRequiresAClientRawKey) {
  // A client without a raw key of its own (the X.509 client of address discovery) is refused.
  auto server_ctx = context(1);
  auto cc = make_x509_client_tls_config(default_crypto_provider());
  ASSERT_TRUE(cc.has_value());
  cc->alpn_protocols = {"a"};
  auto h = run(*cc, endpoint_server_name(server_ctx->public_key()), server_config(server_ctx, {"a"}));
  EXPECT_FALSE(h.server.is_handshake_complete());
  // Which side notices first is left open, since either may object to the mismatched certificate
  // types.
  EXPECT_TRUE(h.server.failure().has_value() || h.client.failure().has_value());
}

TEST(TlsSessionTest, PostHandshakeTicketIsIgnoredAnythingElseIsRefused) {
  auto server_ctx = context(1);
  auto h = run(client_config(context(2), {"a"}), endpoint_server_name(server_ctx->public_key()),
               server_config(server_ctx, {"a"}));
  ASSERT_TRUE(h.client.is_handshake_complete());
  // A NewSessionTicket split across two deliveries, then a KeyUpdate (forbidden in QUIC).
  const std::vector<std::uint8_t> ticket_head = {4, 0, 0, 3, 9};
  // The header announces type 4 and a body of 3 bytes. The first delivery holds the 4 header bytes
  // and one body byte, and these two complete it, so the session has to keep a partial message
  // between calls.
  const std::vector<std::uint8_t> ticket_tail = {9, 9};
  EXPECT_TRUE(h.client.provide_data(EncryptionLevel::OneRtt, ticket_head).has_value());
  EXPECT_TRUE(h.client.provide_data(EncryptionLevel::OneRtt, ticket_tail).has_value());
  // Type 24 with a one-byte body is a complete KeyUpdate, so the refusal is due to its type and
  // not to its length.
  const std::vector<std::uint8_t> key_update = {24, 0, 0, 1, 0};
  auto r = h.client.provide_data(EncryptionLevel::OneRtt, key_update);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().alert(), kAlertUnexpectedMessage);
  // Servers take no post-handshake messages at all.
  EXPECT_FALSE(h.server.provide_data(EncryptionLevel::OneRtt, ticket_head).has_value());
}

TEST(TlsSessionTest, GarbageInitialDataFailsWithAnAlert) {
  auto server = TlsSession::server(server_config(context(1), {"a"}), kServerParams);
  ASSERT_TRUE(server.has_value());
  // The header is well formed, a ClientHello (type 1) with 4 bytes to follow, so the message is
  // complete and the error has to come from parsing its body.
  const std::vector<std::uint8_t> junk = {1, 0, 0, 4, 0xde, 0xad, 0xbe, 0xef};
  auto r = server->provide_data(EncryptionLevel::Initial, junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().alert(), 0);
  EXPECT_TRUE(server->failure().has_value());
}

TEST(TlsConfigTest, ProviderErrorsAreReportedWithTheirTexts) {
  struct Case {
    CryptoProvider provider;
    TlsSetupErrorKind kind;
    std::string chain;
  };
  const std::string incompatible = "The configured crypto provider is incompatible with corvane and QUIC encryption";
  // Each provider lacks one thing. The empty suite list must be reported as such and not as a
  // missing Initial suite, so that check has to win. The second has the Initial suite but no
  // groups, and the third has usable suites without the one for Initial packets.
  const Case cases[] = {
      {{{}, {KxGroup::X25519}}, TlsSetupErrorKind::CryptoProviderIncompatible,
       incompatible + ": no usable cipher suites configured"},
      {{{CipherSuite::Aes128GcmSha256}, {}}, TlsSetupErrorKind::CryptoProviderIncompatible,
       incompatible + ": no kx groups configured"},
      {{{CipherSuite::Aes256GcmSha384, CipherSuite::ChaCha20Poly1305Sha256}, {KxGroup::X25519}},
       TlsSetupErrorKind::CryptoProviderNoInitialCipherSuite,
       "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required for QUIC "
       "initial packets.: no initial cipher suite (TLS13_AES_128_GCM_SHA256) available"},
  };
  for (const auto& c : cases) {
    // A context can be built from an unusable provider; the error appears when a config is made
    // from it, and must be the same for client and server.
    auto ctx = context(1, c.provider);
    for (bool server : {false, true}) {
      std::optional<TlsSetupError> err;
      if (server) {
        if (auto r = make_server_tls_config(ctx, false); !r) err = r.error();
      } else {
        if (auto r = make_client_tls_config(ctx, false); !r) err = r.error();
      }
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->kind(), c.kind);
      EXPECT_EQ(err->chain(), c.chain);
    }
  }
}

TEST(TlsConfigTest, TrustAnchorsAreReadFromTheSystemBundle) {
  auto bundle = read_system_trust_bundle();
  ASSERT_TRUE(bundle) << kSystemTrustBundlePath;
  // This depends on the machine running the test, which must have a system bundle of a usual size.
  EXPECT_GT(pem_certificate_count(*bundle), 50u);
  EXPECT_TRUE(make_x509_client_tls_config(default_crypto_provider()));
}

// The test CA and a server certificate of it for 127.0.0.1 and localhost.
class X509Test : public ::testing::Test {
 protected:
  // Runs once for the suite, so the certificates are made a single time and kept in static
  // members. It returns early on failure with ok_ still false, which the test turns into a
  // readable error.
  static void SetUpTestSuite() {
    auto ca = test_support::process::TestCa::shared();
    if (!ca) return;
    auto leaf = (*ca)->leaf("x509-server", {"localhost"}, {"127.0.0.1"});
    if (!leaf) return;
    files_ = {{"ca.pem", (*ca)->ca_pem()}, {"srv.pem", leaf->chain}, {"srv.key", leaf->key}};
    ok_ = true;
  }
  static std::string read(const std::string& name) { return test_support::process::slurp(files_.at(name)); }
  static inline std::map<std::string, std::filesystem::path> files_;
  static inline bool ok_ = false;
};

TEST_F(X509Test, ClientVerifiesChainAndNameOrIp) {
  // This has to come before the calls of read, because files_.at throws when set-up left the map
  // empty.
  ASSERT_TRUE(ok_) << "certtool failed";
  auto sc = make_x509_server_tls_config(default_crypto_provider(), read("srv.pem"), read("srv.key"));
  ASSERT_TRUE(sc.has_value()) << sc.error().chain();
  sc->alpn_protocols = {"/corvane-qad/0"};
  auto cc = make_x509_client_tls_config(default_crypto_provider(), read("ca.pem"));
  ASSERT_TRUE(cc.has_value());
  cc->alpn_protocols = {"/corvane-qad/0"};
  for (const char* name : {"127.0.0.1", "localhost"}) {
    auto h = run(*cc, name, *sc);
    ASSERT_TRUE(h.client.is_handshake_complete()) << name << ": "
                                                  << (h.client.failure() ? h.client.failure()->message() : "");
    ASSERT_TRUE(h.server.is_handshake_complete()) << name;
    const auto identity = h.client.peer_identity();
    // chain refers into identity, which is why identity is kept as a local that lives as long as
    // the checks.
    const auto& chain = std::get<X509Chain>(identity);
    ASSERT_EQ(chain.certificates_der.size(), 1u);
    EXPECT_EQ(h.client.alpn(), "/corvane-qad/0");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(h.server.peer_identity())) << "no client certificate";
  }
  // The chain is the same trusted one as before, so these failures come from the name or address,
  // which the leaf does not list.
  for (const char* name : {"127.0.0.2", "example.com"}) {
    auto h = run(*cc, name, *sc);
    EXPECT_TRUE(h.client.failure().has_value()) << name;
    EXPECT_FALSE(h.server.is_handshake_complete()) << name;
  }
  // The compiled-in anchors do not know the test CA.
  auto web = make_x509_client_tls_config(default_crypto_provider());
  ASSERT_TRUE(web.has_value());
  web->alpn_protocols = {"/corvane-qad/0"};
  // The name is one that succeeded above; what changes is the set of trust anchors.
  auto h = run(*web, "localhost", *sc);
  EXPECT_TRUE(h.client.failure().has_value());
}

}  // namespace
}  // namespace platform::quic::crypto

namespace platform::quic::crypto {
namespace {

TEST(TlsKeyLogTest, SecretsReachSslKeyLogFileOnlyWhenAskedFor) {
  // The process id keeps test runs in parallel from sharing a file, and the removal below clears
  // one left by an earlier process with the same id.
  const auto path = std::filesystem::temp_directory_path() / ("kestrune-keylog-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
  auto server_ctx = context(1);
  // A file that does not exist counts as zero lines, so the check for silence holds whether or not
  // the file was created.
  auto line_count = [&] {
    std::ifstream f(path);
    std::size_t n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  };
  {
    auto h = run(client_config(context(2), {"a"}), endpoint_server_name(server_ctx->public_key()),
                 server_config(server_ctx, {"a"}));
    ASSERT_TRUE(h.client.is_handshake_complete());
    EXPECT_EQ(line_count(), 0u) << "key log off: nothing written whatever the environment says";
  }
  auto cc = make_client_tls_config(context(2), true);
  ASSERT_TRUE(cc.has_value());
  cc->alpn_protocols = {"a"};
  // Only the client config has logging on, so the lines counted below come from one side, which
  // knows the secrets of both directions.
  auto h = run(*cc, endpoint_server_name(server_ctx->public_key()), server_config(server_ctx, {"a"}));
  ASSERT_TRUE(h.client.is_handshake_complete());
  ::unsetenv("SSLKEYLOGFILE");
  EXPECT_GE(line_count(), 4u);  // handshake and application secrets of both directions
  std::ifstream f(path);
  std::string label;
  f >> label;
  // rfind with position 0 tests for a prefix. The first word of a key log line is its label, such
  // as CLIENT_HANDSHAKE_TRAFFIC_SECRET.
  EXPECT_EQ(label.rfind("CLIENT_", 0) == 0 || label.rfind("SERVER_", 0) == 0, true) << label;
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace platform::quic::crypto

namespace platform::quic::crypto {
namespace {

TEST(TlsSessionTest, HelloRetryForAnotherGroupStillCompletes) {
  // The client's first key share (X25519) is not acceptable to the server, which asks again.
  auto server_ctx = context(1, CryptoProvider{{CipherSuite::Aes128GcmSha256}, {KxGroup::Secp384r1}});
  // Secp384r1 is the one group both sides have, but the client prefers X25519. The retry costs a
  // second exchange at the Initial level, which pump handles as further rounds without special
  // treatment.
  auto client_ctx = context(2, CryptoProvider{{CipherSuite::Aes128GcmSha256}, {KxGroup::X25519, KxGroup::Secp384r1}});
  auto h = run(client_config(client_ctx, {"a"}), endpoint_server_name(server_ctx->public_key()),
               server_config(server_ctx, {"a"}));
  ASSERT_TRUE(h.client.is_handshake_complete()) << (h.client.failure() ? h.client.failure()->message() : "");
  ASSERT_TRUE(h.server.is_handshake_complete()) << (h.server.failure() ? h.server.failure()->message() : "");
  EXPECT_EQ(h.client.cipher_suite(), CipherSuite::Aes128GcmSha256);
}

}  // namespace
}  // namespace platform::quic::crypto

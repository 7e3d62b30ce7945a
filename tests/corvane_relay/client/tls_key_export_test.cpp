/*
 * Checks that client_auth_from_tls_export ties a client's key to one TLS session. Each TlsSession
 * runs a real client and server over a local socket pair; the client's proof goes through
 * OpenSslKeyingMaterialExporter, while the server exports the same 32 bytes by calling OpenSSL
 * directly. The two agree only if label, context and length are the same on both sides. The
 * remaining tests cover the cases that must give no proof, and hold the protocol's strings to
 * fixed texts.
 */
#include "corvane_relay/client/tls_key_export.h"

#include <gtest/gtest.h>

#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_relay::client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Bytes = std::vector<std::uint8_t>;
using TlsStream = ssl::stream<asio::local::stream_protocol::socket>;

// A server context with a fresh self-signed P-256 certificate (the client does not verify it: only
// the session's keying material matters here).
void use_self_signed(ssl::context& ctx) {
  // The unique_ptrs drop only this function's references; the SSL_CTX takes its own when the
  // certificate and key are set, so both may be freed on return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  // Offsets are in seconds from now: valid from this moment for one hour.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("relay.invalid"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key, makes it self-signed. All
  // fields must be set before X509_sign, since the signature covers them.
  X509_set_issuer_name(cert.get(), name);
  // The ASSERT macros return without a value, which is why this helper is void and fills `ctx` in
  // place.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.native_handle(), cert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.native_handle(), key.get()), 1);
}

// A context of one TLS version; a session copies its certificate when it is made, so the server's is
// set here.
ssl::context make_context(ssl::context::method method, int version) {
  ssl::context ctx(method);
  // The same minimum and maximum leave the handshake a single version to agree on, so a test
  // really runs the version it names.
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  if (method == ssl::context::tls_server) {
    use_self_signed(ctx);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

// One TLS session over a local stream pair, both handshakes done.
struct TlsSession {
  explicit TlsSession(int version)
      : client_ctx(make_context(ssl::context::tls_client, version)),
        server_ctx(make_context(ssl::context::tls_server, version)),
        client(io, client_ctx),
        server(io, server_ctx) {
    asio::local::connect_pair(client.next_layer(), server.next_layer());
    int done = 0;
    // Both handshakes are started before io runs, because each side waits for the other's messages
    // and neither could finish alone.
    for (auto* side : {&client, &server}) {
      const auto type = side == &client ? ssl::stream_base::client : ssl::stream_base::server;
      side->async_handshake(type, [&done](boost::system::error_code ec) {
        EXPECT_FALSE(ec) << ec.message();
        ++done;
      });
    }
    io.run();
    // io.run() returns once no work is left; the count shows that both handlers ran, and not
    // merely that none reported an error.
    EXPECT_EQ(done, 2);
  }

  // The relay's view of the session: the client's 32-byte public key is the export context, and
  // the last argument, 1, makes OpenSSL mix it in. The label is written out here and not taken
  // from the protocol constant, so a changed constant makes the proof test fail.
  Bytes server_export(const corvane::PublicKey& context) {
    Bytes out(32);
    const std::string label = "corvane-relay handshake v1";
    EXPECT_EQ(SSL_export_keying_material(server.native_handle(), out.data(), out.size(), label.c_str(), label.size(),
                                         context.as_bytes().data(), 32, 1),
              1);
    return out;
  }

  // Members are built in this order and destroyed in reverse: the streams need io and the contexts
  // before them.
  asio::io_context io;
  ssl::context client_ctx;
  ssl::context server_ctx;
  TlsStream client;
  TlsStream server;
};

// An exporter that is present but gives no material, as opposed to a null exporter pointer.
class NoExport final : public KeyingMaterialExporter {
 public:
  std::optional<Bytes> export_keying_material(std::string_view, std::span<const std::uint8_t>, std::size_t) const override {
    return std::nullopt;
  }
};

TEST(TlsKeyExport, ProofSignsTheFirstHalfOfTheSessionsMaterialAndCarriesTheSecond) {
  const auto key = corvane::SecretKey::generate();
  // TLS 1.3 and TLS 1.2 derive exported material in different ways, so each is checked.
  for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
    TlsSession session(version);
    const OpenSslKeyingMaterialExporter exporter(session.client.native_handle());
    const auto auth = client_auth_from_tls_export(key, &exporter);
    ASSERT_TRUE(auth) << version;
    const Bytes material = session.server_export(key.public_key());
    EXPECT_EQ(auth->public_key, key.public_key());
    // The proof carries bytes 16 to 31 of the material, which lets a relay tell whether it sees
    // the same session.
    EXPECT_EQ(Bytes(auth->key_material_suffix.begin(), auth->key_material_suffix.end()), Bytes(material.begin() + 16, material.end()))
        << version;
    EXPECT_TRUE(key.public_key().verify(std::span(material).first(16), auth->signature)) << version;
    // The signature covers bytes 0 to 15 alone; checked against all 32 bytes it must fail.
    EXPECT_FALSE(key.public_key().verify(material, auth->signature)) << version;

    // The same session gives the same proof; another session another one.
    const auto again = client_auth_from_tls_export(key, &exporter);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->key_material_suffix, auth->key_material_suffix);
    TlsSession other(version);
    const OpenSslKeyingMaterialExporter other_exporter(other.client.native_handle());
    const auto elsewhere = client_auth_from_tls_export(key, &other_exporter);
    ASSERT_TRUE(elsewhere);
    EXPECT_NE(elsewhere->key_material_suffix, auth->key_material_suffix);

    const std::string header = auth->into_header_value();
    // 113 record bytes are 37 groups of three plus two bytes: 37 * 4 + 3 = 151 characters without
    // padding.
    EXPECT_EQ(header.size(), 151u);
    // The URL-safe base64 alphabet; a '+', '/' or '=' would be found here.
    EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  }
}

TEST(TlsKeyExport, PlainStreamOrFailingExportGivesNone) {
  const auto key = corvane::SecretKey::generate();
  EXPECT_FALSE(client_auth_from_tls_export(key, nullptr));
  const NoExport failing;
  EXPECT_FALSE(client_auth_from_tls_export(key, &failing));
  // An exporter without a session must answer with nothing and not pass the null pointer on as a
  // usable one.
  const OpenSslKeyingMaterialExporter no_session(nullptr);
  EXPECT_FALSE(client_auth_from_tls_export(key, &no_session));
  // A session whose handshake never ran cannot export.
  ssl::context ctx(ssl::context::tls_client);
  asio::io_context io;
  TlsStream unstarted(io, ctx);
  const OpenSslKeyingMaterialExporter before(unstarted.native_handle());
  EXPECT_FALSE(client_auth_from_tls_export(key, &before));
}

TEST(TlsKeyExport, LabelContextAndHeaderNamesAreTheProtocolsTexts) {
  // Compared with literals because both ends of a connection must use the same bytes: another
  // label or context gives other key material, and so proofs that do not match.
  EXPECT_EQ(protos::kKeyExportLabel, "corvane-relay handshake v1");
  EXPECT_EQ(protos::kChallengeSignatureContext, "corvane-relay handshake v1 challenge signature");
  EXPECT_EQ(protos::kClientAuthHeader, "x-corvane-relay-client-auth-v1");
}

}  // namespace
}  // namespace corvane_relay::client

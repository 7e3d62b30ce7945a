/*
 * Builds two TLS client configurations, one for TCP and one for QUIC, from a single choice of
 * trust. The OpenSSL context first gets its versions, suites and groups, then either a verifier
 * callback or a fresh certificate store. The PEM text or verifier used there also goes to the QUIC
 * side, so both transports judge a server on the same basis. Each failure returns before the
 * record is handed out, so callers never see a half-built one.
 */
#include "corvane_relay/tls/default_tls_client_config.h"

#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "platform/error/panic.h"
#include "platform/log/log.h"

namespace corvane_relay::tls {

namespace {

namespace qc = platform::quic::crypto;
using platform::error::Result;

constexpr const char* kDefaultTlsClientConfigTarget = "corvane_relay::tls";

// OpenSSL takes its lists separated by colons: the names A and B become "A:B".
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ":") + n;
  return out;
}

// These are the spellings that SSL_CTX_set1_groups_list understands.
const char* group_name(qc::KxGroup g) {
  switch (g) {
    case qc::KxGroup::X25519: return "X25519";
    case qc::KxGroup::Secp256r1: return "P-256";
    case qc::KxGroup::Secp384r1: return "P-384";
  }
  return "";
}

// Adds every certificate of `pem` to `store`; the number added, or an error for text that does not
// parse as PEM certificates.
Result<std::size_t, RelayTlsConfigError> add_pem(X509_STORE* store, const std::string& pem) {
  // The BIO reads the string in place without copying it, so `pem` must outlive the loop.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::size_t n = 0;
  for (;;) {
    // Null comes back both at the end of the text and at a block that does not parse; the count
    // after the loop tells the two apart.
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (!cert) break;
    // The store takes its own reference, so ours is released right after. `n` counts parsed
    // certificates, so one that appears twice counts twice.
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++n;
  }
  // The read that ends the loop leaves an error in the thread's OpenSSL queue, where a later TLS
  // call could mistake it for its own.
  ERR_clear_error();
  // If the text counts three certificates and the second is damaged, the loop stops with n = 1,
  // and 1 against 3 is an error. Certificates added before that stay in the store, but the caller
  // gives up the whole configuration.
  if (n != qc::pem_certificate_count(pem)) return tl::unexpected(RelayTlsConfigError("invalid root certificate"));
  return n;
}

// The system bundle, or "" after the WARN.
std::string system_roots() {
  auto bundle = qc::read_system_trust_bundle();
  if (!bundle || qc::pem_certificate_count(*bundle) == 0) {
    KESTRUNE_WARN(kDefaultTlsClientConfigTarget, "no usable root certificates, relay connections will fail",
                  {"path", std::string(qc::kSystemTrustBundlePath)});
    return {};
  }
  return std::move(*bundle);
}

// Replaces OpenSSL's own chain verification, so chain building, validity dates and names are left
// to the verifier. `arg` must be the CertVerifier registered with the context. Returns 1 to accept
// and 0 to refuse.
int custom_verify(X509_STORE_CTX* store_ctx, void* arg) {
  const auto& verifier = *static_cast<const CertVerifier*>(arg);
  std::vector<std::vector<std::uint8_t>> chain;
  auto add = [&chain](X509* cert) {
    // The first call only measures. The second writes the bytes and advances the pointer it is
    // given, hence the separate `p`.
    int len = i2d_X509(cert, nullptr);
    if (len <= 0) return;
    std::vector<std::uint8_t> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    chain.push_back(std::move(der));
  };
  if (X509* leaf = X509_STORE_CTX_get0_cert(store_ctx)) add(leaf);
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store_ctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      // The peer's list normally contains the leaf too; it is already first in `chain` and must
      // not appear twice.
      if (X509_cmp(c, X509_STORE_CTX_get0_cert(store_ctx)) != 0) add(c);
    }
  }
  std::string name;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl) {
    // The name is the one this client set for SNI; without one the verifier receives an empty
    // name.
    if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) name = sni;
  }
  // A filled optional is a refusal. Only a general error code reaches OpenSSL here, so the
  // verifier's own text is lost on the TCP side.
  if (verifier(chain, name)) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

}  // namespace

Result<std::shared_ptr<const RelayTlsClientConfig>, RelayTlsConfigError> default_tls_client_config(
    const std::optional<CaRootsConfig>& roots_in, const TlsProviderSuites& provider) {
  const CaRootsConfig roots = roots_in ? *roots_in : CaRootsConfig{};
  if (provider.tls13.empty() || provider.groups.empty())
    platform::error::panic("configured crypto provider is missing support for required TLS protocol versions");

  auto out = std::make_shared<RelayTlsClientConfig>();
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_min_proto_version(native, provider.tls12_ecdhe_aead.empty() ? TLS1_3_VERSION : TLS1_2_VERSION);
  std::string groups;
  // X25519 followed by Secp256r1 gives "X25519:P-256"; the order of the provider's list is kept.
  for (auto g : provider.groups) groups += (groups.empty() ? "" : ":") + std::string(group_name(g));
  // OpenSSL keeps TLS 1.3 suites and older ciphers in separate lists with separate setters. The
  // older list is left alone when the provider has none, because the minimum version already rules
  // TLS 1.2 out.
  if (SSL_CTX_set_ciphersuites(native, join(provider.tls13).c_str()) != 1 ||
      SSL_CTX_set1_groups_list(native, groups.c_str()) != 1 ||
      (!provider.tls12_ecdhe_aead.empty() && SSL_CTX_set_cipher_list(native, join(provider.tls12_ecdhe_aead).c_str()) != 1))
    platform::error::panic("configured crypto provider is missing support for required TLS protocol versions");
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
  // With no callback here, the verification result stands as it is, and a failed one ends the
  // handshake.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);

  const qc::CryptoProvider quic_provider{provider.quic_tls13, provider.groups};
  std::string quic_pem;
  // This branch does not read `extra_roots`: the verifier alone decides.
  if (roots.mode == CaRootsMode::CustomVerifier) {
    if (!roots.verifier_factory) return tl::unexpected(RelayTlsConfigError("no verifier factory"));
    auto made = roots.verifier_factory(provider);
    if (!made) {
      RelayTlsConfigError e("the certificate verifier could not be made");
      e.set_cause(std::move(made.error()));
      return tl::unexpected(std::move(e));
    }
    out->verifier = std::make_shared<const CertVerifier>(std::move(*made));
    // The context keeps only a raw pointer, and the record's `verifier` owns the object. Whoever
    // uses the `tcp` context must therefore hold the record, not just the context. The cast only
    // fits the void* parameter; the callback reads it as const again.
    SSL_CTX_set_cert_verify_callback(native, custom_verify, const_cast<CertVerifier*>(out->verifier.get()));
    // The same check decides on address-discovery servers.
    auto quic = qc::make_x509_client_tls_config(
        quic_provider, [verifier = out->verifier](const std::vector<std::vector<std::uint8_t>>& chain,
                                                  std::string_view name) -> std::optional<std::string> {
          // The QUIC side wants text, so the refusal is rendered here. The lambda shares ownership
          // of the verifier and does not depend on the record.
          if (auto refused = (*verifier)(chain, name)) return refused->display();
          return std::nullopt;
        });
    if (!quic) {
      RelayTlsConfigError e("the address-discovery TLS configuration could not be made");
      e.set_cause(std::move(quic.error()));
      return tl::unexpected(std::move(e));
    }
    out->quic = std::move(*quic);
  } else {
    // A fresh store: nothing from the library's default locations.
    X509_STORE* store = X509_STORE_new();
    // The context takes ownership of the store, so it is not freed here, and the pointer stays
    // valid for the additions below.
    SSL_CTX_set_cert_store(native, store);
    std::size_t anchors = 0;
    if (roots.mode == CaRootsMode::BuiltInRoots) {
      quic_pem = system_roots();
      if (!quic_pem.empty()) {
        auto added = add_pem(store, quic_pem);
        if (!added) return tl::unexpected(std::move(added.error()));
        anchors += *added;
      }
    }
    for (const auto& extra : roots.extra_roots) {
      auto added = add_pem(store, extra);
      if (!added) return tl::unexpected(std::move(added.error()));
      anchors += *added;
      quic_pem += extra;
      // Without the line break, the next entry's BEGIN line would run on from this entry's END
      // line and the joined text would not parse.
      if (!quic_pem.empty() && quic_pem.back() != '\n') quic_pem += '\n';
    }
    // Zero anchors is an error in this mode only; with built-in roots the call goes on with an
    // empty store.
    if (roots.mode == CaRootsMode::ExtraRootsOnly && anchors == 0)
      return tl::unexpected(RelayTlsConfigError("no root anchors"));
    // Empty: the system bundle, which then holds no anchor either (already warned about).
    auto quic = qc::make_x509_client_tls_config(quic_provider, quic_pem);
    if (!quic) {
      RelayTlsConfigError e("the address-discovery TLS configuration could not be made");
      e.set_cause(std::move(quic.error()));
      return tl::unexpected(std::move(e));
    }
    out->quic = std::move(*quic);
  }
  out->tcp = std::move(ctx);
  return std::shared_ptr<const RelayTlsClientConfig>(std::move(out));
}

}  // namespace corvane_relay::tls

/*
 * Turns a crypto provider and an identity or trust source into shared GnuTLS credentials wrapped
 * in client and server configurations. Each builder first goes through new_credentials, which
 * checks the provider and compiles its priorities, and then adds what its mode needs: the device's
 * raw key, trust anchors, a verifier or a certificate chain. Failures come back as TlsSetupError
 * with the cause attached. The ALPN lists are left empty for the caller to fill.
 */
#include "platform/quic/crypto/tls_config.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <openssl/crypto.h>

#include "platform/log/log.h"
#include "platform/quic/crypto/tls_credentials.h"

namespace platform::quic::crypto {

namespace {

using platform::error::Result;
using platform::error::unexpected;
using detail::TlsCredentials;
using detail::TlsMode;

// GnuTLS failures share this one error kind, so the text in the cause is what tells them apart.
TlsSetupError incompatible(std::string cause) {
  return platform::error::with_cause(TlsSetupError(TlsSetupErrorKind::CryptoProviderIncompatible),
                                     platform::error::Error(std::move(cause)));
}

// The names follow GnuTLS priority syntax, where a leading '+' appends an algorithm to the list
// being built.
const char* suite_priority(CipherSuite s) {
  switch (s) {
    case CipherSuite::Aes256GcmSha384: return "+AES-256-GCM";
    case CipherSuite::Aes128GcmSha256: return "+AES-128-GCM";
    case CipherSuite::ChaCha20Poly1305Sha256: return "+CHACHA20-POLY1305";
  }
  return "";
}

const char* group_priority(KxGroup g) {
  switch (g) {
    case KxGroup::X25519: return "+GROUP-X25519";
    case KxGroup::Secp256r1: return "+GROUP-SECP256R1";
    case KxGroup::Secp384r1: return "+GROUP-SECP384R1";
  }
  return "";
}

// Validates the provider and builds the GnuTLS priorities: TLS 1.3 only, the provider's suites and
// groups in its order, no middlebox compatibility mode (QUIC carries no ChangeCipherSpec).
Result<gnutls_priority_t, TlsSetupError> make_priority(const CryptoProvider& provider, TlsMode mode) {
  if (provider.cipher_suites.empty()) return unexpected(incompatible("no usable cipher suites configured"));
  if (provider.kx_groups.empty()) return unexpected(incompatible("no kx groups configured"));
  // QUIC protects its Initial packets with AES-128-GCM and SHA-256 before any suite is negotiated,
  // so a provider without this suite cannot start a connection, whatever else it offers.
  if (std::find(provider.cipher_suites.begin(), provider.cipher_suites.end(),
                CipherSuite::Aes128GcmSha256) == provider.cipher_suites.end())
    return unexpected(platform::error::with_cause(
        TlsSetupError(TlsSetupErrorKind::CryptoProviderNoInitialCipherSuite),
        platform::error::Error("no initial cipher suite (TLS13_AES_128_GCM_SHA256) available")));
  // Each category is emptied with '-...-ALL' before its entries are added; otherwise the defaults
  // of NORMAL would stay enabled alongside the provider's. The order of the additions is the order
  // of preference: the default provider yields
  // "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305".
  std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL";
  for (CipherSuite s : provider.cipher_suites) (p += ':') += suite_priority(s);
  p += ":-GROUP-ALL";
  for (KxGroup g : provider.kx_groups) (p += ':') += group_priority(g);
  // Device keys are Ed25519, so raw-key mode permits that signature alone and raw keys in both
  // directions. X.509 mode leaves the signature list of NORMAL in place, since server certificates
  // may use other algorithms.
  if (mode == TlsMode::RawPublicKey)
    p += ":-SIGN-ALL:+SIGN-EDDSA-ED25519:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";
  else
    p += ":-CTYPE-ALL:+CTYPE-SRV-X509";
  p += ":%DISABLE_TLS13_COMPAT_MODE";
  gnutls_priority_t prio = nullptr;
  const char* err_pos = nullptr;
  const int rc = gnutls_priority_init2(&prio, p.c_str(), &err_pos, 0);
  if (rc < 0) return unexpected(incompatible(gnutls_strerror(rc)));
  return prio;
}

Result<std::shared_ptr<TlsCredentials>, TlsSetupError> new_credentials(Side side, TlsMode mode,
                                                                       const CryptoProvider& provider) {
  auto prio = make_priority(provider, mode);
  if (!prio) return unexpected(prio.error());
  auto creds = std::make_shared<TlsCredentials>();
  creds->side = side;
  creds->mode = mode;
  // Stored before the next allocation, so the credentials object already holds the priorities if
  // that allocation fails.
  creds->priority = *prio;
  const int rc = gnutls_certificate_allocate_credentials(&creds->cred);
  if (rc < 0) return unexpected(incompatible(gnutls_strerror(rc)));
  return creds;
}

// Installs the device's raw public key and its Ed25519 private key.
Result<void, TlsSetupError> set_raw_key(TlsCredentials& creds, const TlsContext& context) {
  // Until gnutls_certificate_set_key succeeds, this function owns the key, so each error return
  // after the init has to release it.
  gnutls_privkey_t key = nullptr;
  int rc = gnutls_privkey_init(&key);
  if (rc < 0) return unexpected(incompatible(gnutls_strerror(rc)));
  // gnutls_datum_t has no const form, hence the casts; these buffers serve as input and belong to
  // the context.
  const gnutls_datum_t x{const_cast<unsigned char*>(context.public_key().data()), kEd25519KeySize};
  const gnutls_datum_t k{const_cast<unsigned char*>(context.secret_seed().data()), kEd25519KeySize};
  // The y coordinate is null because an Ed25519 public key is a single 32-byte value, passed as x.
  rc = gnutls_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rc < 0) {
    gnutls_privkey_deinit(key);
    return unexpected(incompatible(gnutls_strerror(rc)));
  }
  gnutls_pcert_st pcert{};
  const gnutls_datum_t spki{const_cast<unsigned char*>(context.spki().data()), kRawPublicKeySpkiSize};
  rc = gnutls_pcert_import_rawpk_raw(&pcert, &spki, GNUTLS_X509_FMT_DER, 0, 0);
  if (rc < 0) {
    gnutls_privkey_deinit(key);
    return unexpected(incompatible(gnutls_strerror(rc)));
  }
  // The credentials take ownership of the certificate's contents and of the key.
  rc = gnutls_certificate_set_key(creds.cred, nullptr, 0, &pcert, 1, key);
  // On failure ownership has not moved, so both the certificate and the key are released here;
  // doing so after success would free what the credentials now use.
  if (rc < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(key);
    return unexpected(incompatible(gnutls_strerror(rc)));
  }
  return {};
}

void note_key_log(bool log_tls_keys) {
  if (log_tls_keys) KESTRUNE_WARN("corvane::tls", "enabling SSLKEYLOGFILE for TLS pre-master keys");
}

// Works for both configuration types because each is an aggregate of credentials followed by the
// ALPN list. Reordering the members of either would break the braced return.
template <class Config>
Result<Config, TlsSetupError> raw_key_config(const std::shared_ptr<const TlsContext>& context, Side side,
                                             bool log_tls_keys) {
  auto creds = new_credentials(side, TlsMode::RawPublicKey, context->provider());
  if (!creds) return unexpected(creds.error());
  if (auto r = set_raw_key(**creds, *context); !r) return unexpected(r.error());
  (*creds)->log_tls_keys = log_tls_keys;
  // Reached after the key is installed, so a failed setup logs no warning; a successful one logs
  // it once per configuration, not per session.
  note_key_log(log_tls_keys);
  return Config{std::move(*creds), {}};
}

}  // namespace

CryptoProvider default_crypto_provider() {
  return CryptoProvider{
      {CipherSuite::Aes256GcmSha384, CipherSuite::Aes128GcmSha256, CipherSuite::ChaCha20Poly1305Sha256},
      {KxGroup::X25519, KxGroup::Secp256r1, KxGroup::Secp384r1}};
}

// Members are initialised in declaration order: public_key_ must stay declared before spki_, which
// is computed from it. The key is derived from the parameter and not from seed_, because seed_ is
// filled only in the body.
TlsContext::TlsContext(std::span<const std::uint8_t, kEd25519KeySize> secret_seed, CryptoProvider provider)
    : public_key_(ed25519_public_key_from_seed(secret_seed)),
      spki_(raw_public_key_spki(public_key_)),
      provider_(std::move(provider)) {
  std::copy(secret_seed.begin(), secret_seed.end(), seed_.begin());
}

TlsContext::~TlsContext() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

Result<TlsClientConfig, TlsSetupError> make_client_tls_config(const std::shared_ptr<const TlsContext>& context,
                                                              bool log_tls_keys) {
  return raw_key_config<TlsClientConfig>(context, Side::Client, log_tls_keys);
}

Result<TlsServerConfig, TlsSetupError> make_server_tls_config(const std::shared_ptr<const TlsContext>& context,
                                                              bool log_tls_keys) {
  return raw_key_config<TlsServerConfig>(context, Side::Server, log_tls_keys);
}

Result<TlsClientConfig, TlsSetupError> make_x509_client_tls_config(const CryptoProvider& provider,
                                                                   std::string trust_anchors_pem) {
  auto creds = new_credentials(Side::Client, TlsMode::X509, provider);
  if (!creds) return unexpected(creds.error());
  // Recorded now because trust_anchors_pem is overwritten with the bundle below, and the final
  // check still needs to know where the text came from.
  const bool system = trust_anchors_pem.empty();
  if (system) {
    auto bundle = read_system_trust_bundle();
    // No usable bundle: a client that trusts nothing (the caller reports the bundle's state).
    if (!bundle || pem_certificate_count(*bundle) == 0) return TlsClientConfig{std::move(*creds), {}};
    trust_anchors_pem = std::move(*bundle);
  }
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(trust_anchors_pem.data()),
                     static_cast<unsigned>(trust_anchors_pem.size())};
  const int rc = gnutls_certificate_set_x509_trust_mem((*creds)->cred, &pem, GNUTLS_X509_FMT_PEM);
  // The call returns the number of certificates loaded. Zero is an error for anchors the caller
  // supplied, but is accepted for the system bundle, which then leaves a client without anchors.
  if (rc < 0 || (rc == 0 && !system)) return unexpected(incompatible(rc < 0 ? gnutls_strerror(rc) : "no trust anchors"));
  return TlsClientConfig{std::move(*creds), {}};
}

Result<TlsClientConfig, TlsSetupError> make_x509_client_tls_config(const CryptoProvider& provider,
                                                                   X509Verifier verifier) {
  // No anchors are loaded on this path; the decision rests with the verifier stored in the
  // credentials.
  auto creds = new_credentials(Side::Client, TlsMode::X509, provider);
  if (!creds) return unexpected(creds.error());
  (*creds)->x509_verifier = std::move(verifier);
  return TlsClientConfig{std::move(*creds), {}};
}

Result<TlsServerConfig, TlsSetupError> make_x509_server_tls_config(const CryptoProvider& provider,
                                                                   std::string_view chain_pem,
                                                                   std::string_view key_pem) {
  auto creds = new_credentials(Side::Server, TlsMode::X509, provider);
  if (!creds) return unexpected(creds.error());
  const gnutls_datum_t chain{reinterpret_cast<unsigned char*>(const_cast<char*>(chain_pem.data())),
                             static_cast<unsigned>(chain_pem.size())};
  const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                           static_cast<unsigned>(key_pem.size())};
  // Both PEM texts are passed with explicit sizes, so the views need no terminator. GnuTLS also
  // reports an error here when the key does not match the leaf certificate.
  const int rc = gnutls_certificate_set_x509_key_mem((*creds)->cred, &chain, &key, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return unexpected(incompatible(gnutls_strerror(rc)));
  return TlsServerConfig{std::move(*creds), {}};
}

std::optional<std::string> read_system_trust_bundle() {
  std::ifstream in(kSystemTrustBundlePath, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file adds nothing, so the result is an empty string and not nullopt; the client
  // builder then counts zero certificates and treats both cases alike.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Counts the opening markers without parsing what follows, so a damaged certificate still counts.
// Two concatenated blocks give 2, and text without a marker gives 0.
std::size_t pem_certificate_count(std::string_view pem) {
  std::size_t n = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++n;
  return n;
}

}  // namespace platform::quic::crypto

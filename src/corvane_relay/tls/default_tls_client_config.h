#pragma once
// The TLS client configuration for relay servers, built once at bind: `CaRootsConfig` says whom to
// trust, `default_tls_client_config` makes the record.
//
// Trust: built-in roots are the system CA bundle (tls_config.h, kSystemTrustBundlePath), read whole at
// each call; a missing or unreadable bundle, or one without a certificate, gives one WARN naming the
// file (target "corvane_relay::tls") and a store without those anchors, so relay handshakes then fail;
// the call itself does not fail for it. Never the TLS libraries' default paths or their environment.
//
// The record holds (a) an OpenSSL client context for relay TLS over TCP: TLS 1.3 with the provider's
// suites and groups, TLS 1.2 only with its ECDHE AEAD suites (none: TLS 1.3 alone), peer verification
// over the mode's root store (chain to an anchor and validity; the name or IP address is checked per
// connection with platform/http/tls_identity.h), no revocation lists, no client certificate, no
// session cache or tickets (every connect is a full handshake); and (b) the QUIC X.509 client
// configuration over the same roots, for address discovery. Immutable once built; shared by handle.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/error/stack_error.h"
#include "platform/quic/crypto/crypto_types.h"
#include "platform/quic/crypto/tls_config.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane_relay::tls {

// What the endpoint's crypto provider offers, in the names each library uses.
struct TlsProviderSuites {
  std::vector<std::string> tls13;             // OpenSSL names ("TLS_AES_128_GCM_SHA256", ...)
  std::vector<std::string> tls12_ecdhe_aead;  // OpenSSL names ("ECDHE-ECDSA-AES128-GCM-SHA256", ...)
  std::vector<platform::quic::crypto::KxGroup> groups;
  std::vector<platform::quic::crypto::CipherSuite> quic_tls13;  // the TLS 1.3 suites, for QUIC
};

// The server-certificate check of custom-verifier mode: the chain in DER (leaf first) and the server
// name in; nullopt accepts, an error refuses the handshake.
using CertVerifier = std::function<std::optional<platform::error::Error>(
    const std::vector<std::vector<std::uint8_t>>& chain_der, std::string_view server_name)>;
// The application's factory of that check, called once with the provider; may fail.
using VerifierFactory =
    std::function<platform::error::Result<CertVerifier, platform::error::Error>(const TlsProviderSuites&)>;

enum class CaRootsMode : std::uint8_t { BuiltInRoots, ExtraRootsOnly, CustomVerifier };

struct CaRootsConfig {
  CaRootsMode mode = CaRootsMode::BuiltInRoots;
  // PEM certificates, each entry one or more; trusted besides (or, extra roots only, instead of) the
  // built-in roots.
  std::vector<std::string> extra_roots;
  // Custom-verifier mode only.
  VerifierFactory verifier_factory;
};

// Why no configuration was made: "no root anchors" (extra roots only, without a certificate), a
// certificate that does not parse, the factory's own error (its source), or the TLS library's refusal.
class RelayTlsConfigError : public platform::error::StackError {
 public:
  explicit RelayTlsConfigError(std::string message,
                               platform::error::ErrorLocation where = platform::error::ErrorLocation::current())
      : StackError("RelayTlsConfigError", "", std::move(message), where) {}
};

struct RelayTlsClientConfig {
  std::shared_ptr<boost::asio::ssl::context> tcp;
  // For address discovery (in custom-verifier mode checked by the same verifier).
  std::optional<platform::quic::crypto::TlsClientConfig> quic;
  // The custom check, kept alive for the context's callback.
  std::shared_ptr<const CertVerifier> verifier;
};

// `roots` none: built-in roots, no extras. A provider that cannot serve TLS 1.3 (no suite or no group)
// is a programming error and stops the program.
platform::error::Result<std::shared_ptr<const RelayTlsClientConfig>, RelayTlsConfigError> default_tls_client_config(
    const std::optional<CaRootsConfig>& roots, const TlsProviderSuites& provider);

}  // namespace corvane_relay::tls

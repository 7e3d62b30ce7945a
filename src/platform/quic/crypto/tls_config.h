#pragma once
// The TLS 1.3 configurations of QUIC connections.
//
// Device connections: both ends authenticate with raw Ed25519 public keys (mutual, ALPN mandatory).
// `TlsContext` holds the device key and the crypto provider; `make_client_tls_config` and
// `make_server_tls_config` turn it into configurations. A client accepts a server only when the server
// presents exactly the raw key that the TLS server name encodes (see raw_public_key.h); a server
// requires a client raw key and refuses certificate chains, and the transport reads the client's key
// (the remote endpoint id) from the session after the handshake.
//
// Relay servers for address discovery: X.509 verified against the system CA bundle read at the call
// (or given ones), the server name may be an IP literal, no client certificate.
//
// Session tickets, resumption and 0-RTT are never used: every handshake must present the peer's key.
// Configurations are immutable and shared by all sessions made from them (any thread); the ALPN list
// is a plain member the caller sets on its copy.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/quic/crypto/crypto_types.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/crypto/tls_setup_error.h"

namespace platform::quic::crypto {

// The cipher suites and key-exchange groups offered, in preference order.
struct CryptoProvider {
  std::vector<CipherSuite> cipher_suites;
  std::vector<KxGroup> kx_groups;
};

// TLS13_AES_256_GCM_SHA384, TLS13_AES_128_GCM_SHA256, TLS13_CHACHA20_POLY1305_SHA256;
// X25519, secp256r1, secp384r1.
CryptoProvider default_crypto_provider();

namespace detail {
struct TlsCredentials;
}

// The device's TLS identity and provider, shared read-only by all its connections.
class TlsContext {
 public:
  // `secret_seed` is the device's Ed25519 private key (the 32-byte seed).
  TlsContext(std::span<const std::uint8_t, kEd25519KeySize> secret_seed, CryptoProvider provider);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  const Ed25519PublicKey& public_key() const noexcept { return public_key_; }
  const RawPublicKeySpki& spki() const noexcept { return spki_; }
  const CryptoProvider& provider() const noexcept { return provider_; }
  std::span<const std::uint8_t, kEd25519KeySize> secret_seed() const noexcept { return seed_; }

 private:
  std::array<std::uint8_t, kEd25519KeySize> seed_;
  Ed25519PublicKey public_key_;
  RawPublicKeySpki spki_;
  CryptoProvider provider_;
};

struct TlsClientConfig {
  std::shared_ptr<const detail::TlsCredentials> credentials;
  // Offered in this order; the handshake fails unless the server picks one.
  std::vector<std::string> alpn_protocols;
};

struct TlsServerConfig {
  std::shared_ptr<const detail::TlsCredentials> credentials;
  // Accepted protocols in server preference order; a client offering none of them is refused.
  std::vector<std::string> alpn_protocols;
};

// Errors (both): CryptoProviderIncompatible when the provider has no cipher suite ("no usable cipher
// suites configured") or no group ("no kx groups configured") or the TLS library refuses the
// resulting priorities; CryptoProviderNoInitialCipherSuite when TLS13_AES_128_GCM_SHA256 is missing.
// `log_tls_keys` writes the session secrets to the file named by SSLKEYLOGFILE (logged as a warning);
// when false no key log is written whatever the environment says.
platform::error::Result<TlsClientConfig, TlsSetupError> make_client_tls_config(
    const std::shared_ptr<const TlsContext>& context, bool log_tls_keys);
platform::error::Result<TlsServerConfig, TlsSetupError> make_server_tls_config(
    const std::shared_ptr<const TlsContext>& context, bool log_tls_keys);

// The system's root store (Debian's ca-certificates bundle): what the program trusts for X.509
// servers. Read whole at each use, never through the TLS libraries' default paths or their
// environment variables.
inline constexpr const char* kSystemTrustBundlePath = "/etc/ssl/certs/ca-certificates.crt";
// The bundle's text, read now; nullopt when it is missing or unreadable.
std::optional<std::string> read_system_trust_bundle();
// The number of PEM certificates in `pem`.
std::size_t pem_certificate_count(std::string_view pem);

// A client for servers with X.509 certificates (address discovery at relay servers). The chain is
// verified against `trust_anchors_pem` (concatenated PEM certificates; none of them: an error), or,
// when it is empty, against the system bundle read at this call (missing, unreadable or without a
// certificate: no anchors, so every handshake fails verification; not an error). The server name (DNS
// name or IP literal) must match.
platform::error::Result<TlsClientConfig, TlsSetupError> make_x509_client_tls_config(
    const CryptoProvider& provider, std::string trust_anchors_pem = {});

// The application's own check of a server's X.509 chain, in place of the library's (no anchors, no
// name check): the chain in DER (leaf first) and the server name in; nullopt accepts, a reason
// refuses the handshake (PeerRejected, alert bad_certificate). Called on the connection's thread.
using X509Verifier = std::function<std::optional<std::string>(
    const std::vector<std::vector<std::uint8_t>>& chain_der, std::string_view server_name)>;
// A client for X.509 servers whose chains `verifier` alone decides on.
platform::error::Result<TlsClientConfig, TlsSetupError> make_x509_client_tls_config(const CryptoProvider& provider,
                                                                                    X509Verifier verifier);

// A server presenting an X.509 chain (for test fixtures): `chain_pem` leaf first, `key_pem` its key.
// A client certificate is neither requested nor accepted.
platform::error::Result<TlsServerConfig, TlsSetupError> make_x509_server_tls_config(
    const CryptoProvider& provider, std::string_view chain_pem, std::string_view key_pem);

}  // namespace platform::quic::crypto

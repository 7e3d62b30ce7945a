#pragma once
// One TLS 1.3 handshake carried in QUIC CRYPTO frames, sans-I/O.
//
// The transport hands in the CRYPTO bytes it received per encryption level (in order, without gaps),
// and takes out the handshake bytes to send per level, and the traffic secrets as they become
// available. The local transport parameters (already encoded) travel in the quic_transport_parameters
// extension (0x39); the peer's arrive the same way and are handed over as bytes.
//
//   auto s = TlsSession::client(config, server_name, params);   // ClientHello is ready at Initial
//   loop: send s->take_outgoing(level) in CRYPTO frames; install s->poll_key_change() secrets;
//         on received CRYPTO data: s->provide_data(level, bytes)
//   until s->is_handshake_complete(); then peer_identity(), alpn(), peer_transport_parameters().
//
// A failure is final: `provide_data` returns the `TlsError` whose alert the transport sends as
// CRYPTO_ERROR (0x100 + alert); every later call returns it again. Not thread-safe; movable.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"
#include "platform/quic/crypto/crypto_error.h"
#include "platform/quic/crypto/crypto_types.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/crypto/tls_config.h"

namespace platform::quic::crypto {

// New traffic secrets at one level. A change may carry one direction only; the other follows in a
// later change at the same level.
struct KeyChange {
  EncryptionLevel level;
  CipherSuite suite;
  std::optional<Secret> rx;  // to open the peer's packets
  std::optional<Secret> tx;  // to seal ours
};

struct X509Chain {
  std::vector<std::vector<std::uint8_t>> certificates_der;  // leaf first
};
// The peer's authenticated identity: its raw key (44-byte SubjectPublicKeyInfo) or its X.509 chain;
// monostate until the handshake completes.
using PeerIdentity = std::variant<std::monostate, RawPublicKeySpki, X509Chain>;

namespace detail {
struct SessionState;
}

class TlsSession {
 public:
  // A client handshake to `server_name` (for raw-key configurations the name of the device to dial,
  // see raw_public_key.h; for X.509 a DNS name or an IP literal). The ClientHello is ready at once.
  // Errors: Internal when the TLS library cannot set the session up.
  static platform::error::Result<TlsSession, TlsError> client(
      const TlsClientConfig& config, std::string_view server_name,
      std::span<const std::uint8_t> transport_parameters);
  static platform::error::Result<TlsSession, TlsError> server(
      const TlsServerConfig& config, std::span<const std::uint8_t> transport_parameters);

  TlsSession(TlsSession&&) noexcept;
  TlsSession& operator=(TlsSession&&) noexcept;
  ~TlsSession();

  Side side() const noexcept;

  // Feeds CRYPTO bytes received at `level`. Handshake bytes after completion are accepted and, when
  // they are a post-handshake message the session ignores (a session ticket), dropped.
  // Errors: any `TlsError`; the session is then failed.
  platform::error::Result<void, TlsError> provide_data(EncryptionLevel level,
                                                       std::span<const std::uint8_t> data);

  // Takes the handshake bytes waiting to be sent at `level` (empty when none).
  std::vector<std::uint8_t> take_outgoing(EncryptionLevel level);
  // True when some level has bytes waiting.
  bool has_outgoing() const noexcept;

  // The next secrets change, oldest first.
  std::optional<KeyChange> poll_key_change();

  bool is_handshake_complete() const noexcept;
  // The failure, once the session failed.
  const std::optional<TlsError>& failure() const noexcept;

  // The negotiated application protocol (never empty once the handshake is complete).
  std::optional<std::string> alpn() const;
  // The peer's encoded transport parameters, once its extension arrived (server: with the
  // ClientHello; client: with EncryptedExtensions).
  std::optional<std::span<const std::uint8_t>> peer_transport_parameters() const;
  // The negotiated suite, once known.
  std::optional<CipherSuite> cipher_suite() const;
  PeerIdentity peer_identity() const;

 private:
  explicit TlsSession(std::unique_ptr<detail::SessionState> state) noexcept;
  std::unique_ptr<detail::SessionState> state_;
};

}  // namespace platform::quic::crypto

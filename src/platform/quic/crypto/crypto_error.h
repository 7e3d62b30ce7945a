#pragma once
// Errors of the QUIC crypto layer.
//
// A `TlsError` is a failed handshake (or a handshake message we cannot take). It always carries the TLS
// alert that describes it; the transport closes the connection with `crypto_error_code()`
// (CRYPTO_ERROR, 0x100 + alert). An `AeadError` says a packet did not authenticate: the caller drops
// the packet, nothing else.

#include <cstdint>
#include <string>

#include "platform/error/error.h"

namespace platform::quic::crypto {

// TLS alert descriptions the layer reports itself (other values pass through from the TLS library).
inline constexpr std::uint8_t kAlertInternalError = 80;
inline constexpr std::uint8_t kAlertHandshakeFailure = 40;
inline constexpr std::uint8_t kAlertBadCertificate = 42;
inline constexpr std::uint8_t kAlertUnexpectedMessage = 10;
inline constexpr std::uint8_t kAlertMissingExtension = 109;
inline constexpr std::uint8_t kAlertNoApplicationProtocol = 120;

enum class TlsErrorKind {
  HandshakeFailed,  // the TLS library refused the peer or its messages (the alert says why)
  PeerRejected,     // the peer's identity is not the one expected (wrong key, bad chain, bad name)
  NoAlpn,           // no application protocol agreed
  MissingTransportParameters,  // the peer sent no quic_transport_parameters extension
  ProtocolViolation,  // handshake data at a level where none may arrive, or after failure
  Internal,         // the TLS library failed for a local reason
};

class TlsError : public platform::error::KindedError<TlsErrorKind> {
 public:
  TlsError(TlsErrorKind kind, std::uint8_t alert, std::string message,
           platform::error::Location where = platform::error::Location::current())
      : KindedError(kind, std::move(message), where), alert_(alert) {}

  std::uint8_t alert() const noexcept { return alert_; }
  // The QUIC transport error code CRYPTO_ERROR for this alert.
  std::uint64_t crypto_error_code() const noexcept { return 0x100u + alert_; }

 private:
  std::uint8_t alert_;
};

}  // namespace platform::quic::crypto

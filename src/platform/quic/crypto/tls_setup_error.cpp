/*
 * Turns each kind of TLS setup failure into a fixed message and passes kind, message and source
 * location to the KindedError base.
 */
#include "platform/quic/crypto/tls_setup_error.h"

namespace platform::quic::crypto {

namespace {
std::string message_of(TlsSetupErrorKind kind) {
  switch (kind) {
    case TlsSetupErrorKind::CryptoProviderIncompatible:
      return "The configured crypto provider is incompatible with corvane and QUIC encryption";
    case TlsSetupErrorKind::CryptoProviderNoInitialCipherSuite:
      return "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is "
             "required for QUIC initial packets.";
  }
  // Covers a value outside the enumerators, so the function returns a string on every path.
  return "TLS setup error";
}
}  // namespace

TlsSetupError::TlsSetupError(TlsSetupErrorKind kind, platform::error::Location where)
    : KindedError(kind, message_of(kind), where) {}

}  // namespace platform::quic::crypto

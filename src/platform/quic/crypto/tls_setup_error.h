#pragma once
// Failures building a TLS configuration. The cause is the TLS library's (or our QUIC layer's) own
// error.

#include <string>

#include "platform/error/error.h"

namespace platform::quic::crypto {

enum class TlsSetupErrorKind {
  CryptoProviderIncompatible,          // no usable TLS 1.3 suite or group, or the library refused them
  CryptoProviderNoInitialCipherSuite,  // TLS13_AES_128_GCM_SHA256 missing: Initial packets need it
};

class TlsSetupError : public platform::error::KindedError<TlsSetupErrorKind> {
 public:
  explicit TlsSetupError(TlsSetupErrorKind kind,
                         platform::error::Location where = platform::error::Location::current());
};

}  // namespace platform::quic::crypto

#pragma once
// Internal: what a TLS configuration holds in GnuTLS terms. Shared by tls_config.cpp and
// tls_session.cpp only.

#include <string>

#include <gnutls/gnutls.h>

#include "platform/quic/crypto/crypto_types.h"

namespace platform::quic::crypto::detail {

enum class TlsMode { RawPublicKey, X509 };

struct TlsCredentials {
  TlsCredentials() = default;
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;
  ~TlsCredentials() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  Side side = Side::Client;
  TlsMode mode = TlsMode::RawPublicKey;
  bool log_tls_keys = false;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
};

}  // namespace platform::quic::crypto::detail

#pragma once
// Internal: what a TLS configuration holds in GnuTLS terms. Shared by tls_config.cpp and
// tls_session.cpp only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // X.509 clients only: replaces the library's chain verification when set.
  std::function<std::optional<std::string>(const std::vector<std::vector<std::uint8_t>>&, std::string_view)>
      x509_verifier;
};

}  // namespace platform::quic::crypto::detail

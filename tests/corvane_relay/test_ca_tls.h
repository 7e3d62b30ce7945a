#pragma once
// The relay TLS client configuration tests dial with: the suites our crypto provider offers, and the
// shared test CA as the only root.

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/error/error.h"
#include "support/process/test_ca.h"

namespace test_support::relay {

// What the endpoint's provider offers (TLS 1.2 suites only when `tls12`).
inline corvane_relay::tls::TlsProviderSuites provider_suites(bool tls12 = true) {
  corvane_relay::tls::TlsProviderSuites p;
  p.tls13 = {"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"};
  if (tls12) p.tls12_ecdhe_aead = {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-RSA-AES128-GCM-SHA256"};
  p.groups = {platform::quic::crypto::KxGroup::X25519, platform::quic::crypto::KxGroup::Secp256r1};
  p.quic_tls13 = {platform::quic::crypto::CipherSuite::Aes128GcmSha256};
  return p;
}

// A client configuration that trusts the shared test CA and nothing else.
inline platform::error::Result<std::shared_ptr<const corvane_relay::tls::RelayTlsClientConfig>> test_ca_client_config() {
  auto ca = process::TestCa::shared();
  if (!ca) return platform::error::unexpected(platform::error::Error(ca.error().message()));
  std::ifstream in((*ca)->ca_pem());
  std::stringstream pem;
  pem << in.rdbuf();
  auto config = corvane_relay::tls::default_tls_client_config(
      corvane_relay::tls::CaRootsConfig{corvane_relay::tls::CaRootsMode::ExtraRootsOnly, {pem.str()}, {}}, provider_suites());
  if (!config) return platform::error::unexpected(platform::error::Error(config.error().message()));
  return *config;
}

}  // namespace test_support::relay

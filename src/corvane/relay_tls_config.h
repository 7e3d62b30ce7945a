#pragma once
// `RelayTlsConfig`: the TLS client configuration for talking to relay servers (their relay protocol,
// address discovery and HTTPS probes), a shared handle on the record that bind builds
// (corvane_relay/tls/default_tls_client_config.h). Cheaply copied; it has no text form and is never
// printed.

#include <memory>
#include <utility>

namespace corvane_relay::tls {
struct RelayTlsClientConfig;
}

namespace corvane {

class RelayTlsConfig {
 public:
  RelayTlsConfig() = default;
  explicit RelayTlsConfig(std::shared_ptr<const corvane_relay::tls::RelayTlsClientConfig> inner)
      : inner_(std::move(inner)) {}
  // Whether bind built it (a default-made handle holds nothing).
  bool is_configured() const noexcept { return inner_ != nullptr; }
  // The record, or null.
  const std::shared_ptr<const corvane_relay::tls::RelayTlsClientConfig>& get() const noexcept { return inner_; }

 private:
  std::shared_ptr<const corvane_relay::tls::RelayTlsClientConfig> inner_;
};

}  // namespace corvane

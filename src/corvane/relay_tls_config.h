#pragma once
// `RelayTlsConfig`: the TLS client configuration for talking to relay servers (their relay protocol,
// address discovery and HTTPS probes). Opaque and cheaply copied; it has no text form and is never
// printed.
//
// Least form: empty until the relay client exists; the socket start only copies it along.

#include <memory>

namespace corvane {

class RelayTlsConfig {
 public:
  RelayTlsConfig() = default;
  // Whether a relay client configured it (never, so far).
  bool is_configured() const noexcept { return inner_ != nullptr; }

 private:
  std::shared_ptr<const void> inner_;
};

}  // namespace corvane

// What the QUIC benchmark programs share: the device transport configuration, a TLS context from a fixed
// seed and the process's CPU time.
#pragma once

#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "corvane/quic_transport_config.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/endpoint.h"

namespace bench {

// The transport configuration every device endpoint runs with.
inline platform::quic::driver::EndpointConfig device_endpoint_config() {
  const auto t = corvane::default_quic_transport_config();
  platform::quic::driver::EndpointConfig c;
  c.transport = t->connection;
  c.send_window = t->send_window;
  return c;
}

// A TLS context whose key comes from a seed of `fill` bytes, so each side of a run has a key of its own.
inline std::shared_ptr<const platform::quic::crypto::TlsContext> seeded_tls_context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const platform::quic::crypto::TlsContext>(
      seed, platform::quic::crypto::default_crypto_provider());
}

// User plus system CPU seconds of this process so far.
inline double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A repeatable random source for the sans-I/O endpoints: a linear congruential sequence from `state`.
inline platform::quic::Endpoint::RandomSource seeded_random_source(std::uint64_t state) {
  return [state](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
}

// 127.0.0.HOST:PORT in the IPv4-mapped form the sans-I/O endpoints take.
inline platform::quic::PeerAddress loopback_peer(std::uint8_t host, std::uint16_t port) {
  platform::quic::PeerAddress p;
  p.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, host};
  p.port = port;
  return p;
}

}  // namespace bench

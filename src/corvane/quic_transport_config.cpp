/*
 * Fills one connection configuration with fixed timeouts, limits and start values and hands it out
 * as a shared pointer to const, so holders can share it without locking. The compile-time checks
 * stop the build if the QUIC core's loss-detection constants move away from the values relied on
 * here. Fields not assigned keep their own defaults.
 */
#include "corvane/quic_transport_config.h"

#include <algorithm>
#include <chrono>

#include "platform/quic/sent_packets.h"

namespace corvane {

namespace quic = platform::quic;

// The core does not make these configurable; the defaults rely on its fixed values.
static_assert(quic::SentPackets::kPacketThreshold == 3);
static_assert(quic::SentPackets::kTimeThresholdNumerator == 9 && quic::SentPackets::kTimeThresholdDenominator == 8);
static_assert(quic::SentPackets::kPersistentCongestionThreshold == 3);

std::shared_ptr<const QuicTransportConfig> default_quic_transport_config() {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  constexpr std::uint64_t kMaxDatagramFrameSize = 65535;

  QuicTransportConfig config;
  quic::ConnectionConfig& c = config.connection;
  c.idle_timeout = milliseconds(30000);
  // At 5 s, several keep-alives can be lost before the 30 s idle timeout runs out; an interval
  // above the timeout would let quiet connections expire.
  c.keep_alive = seconds(5);
  c.path_idle_timeout = seconds(15);
  c.path_keep_alive = seconds(5);
  c.max_concurrent_paths = 8;
  c.nat_traversal_limit = 32;
  c.address_discovery = quic::AddressDiscoveryRole::None;

  c.max_concurrent_bidi_streams = 100;
  c.max_concurrent_uni_streams = 100;
  c.stream_receive_window = 1'250'000;
  c.connection_receive_window = quic::kMaxVarint;
  config.send_window = 10'000'000;
  c.crypto_buffer = 16384;
  c.datagram_receive_buffer = 1'250'000;
  // Needs the receive buffer set first: min(1,250,000, 65,535) announces 65,535, and a buffer
  // below that would lower the announced size with it.
  c.max_datagram_frame_size = std::min(c.datagram_receive_buffer, kMaxDatagramFrameSize);
  c.datagram_send_buffer = 1'048'576;

  c.initial_rtt = milliseconds(333);
  c.max_datagram_size = 1200;  // the initial and the minimum MTU
  c.mtu_discovery = true;
  c.mtu_interval = seconds(600);
  c.mtu_upper_bound = 1452;
  c.mtu_black_hole_cooldown = seconds(60);
  c.mtu_minimum_change = 20;
  c.initial_window = 12000;
  return std::make_shared<const QuicTransportConfig>(config);
}

}  // namespace corvane

#pragma once
// The QUIC transport configuration every endpoint starts from: one record, shared by the endpoint
// builder and every connection the endpoint makes or accepts, never changed once built.

#include <cstdint>
#include <memory>

#include "platform/quic/connection.h"
#include "platform/quic/driver/endpoint_config.h"

namespace corvane {

struct QuicTransportConfig {
  // Everything a connection announces and runs with (timeouts, keep-alives, paths, extensions,
  // stream and flow-control limits, RTT, MTU and congestion start values).
  platform::quic::ConnectionConfig connection;
  // Bytes a send stream may hold written but not yet sent (the driver's send window).
  std::uint64_t send_window = platform::quic::driver::EndpointConfig{}.send_window;

  friend bool operator==(const QuicTransportConfig&, const QuicTransportConfig&) = default;
};

// A new record with the program's transport choices:
// - connection idle timeout 30 s (announced), keep-alive after 5 s of quiet;
// - every new path starts with an idle timeout of 15 s and a keep-alive after 5 s of quiet;
// - multipath with up to 8 paths (initial maximum path id 7), NAT traversal with a limit of 32,
//   no address-discovery role;
// - 100 bidirectional and 100 unidirectional streams, stream receive window 1,250,000 bytes, no
//   connection-level receive limit (2^62 - 1), send window 10,000,000 bytes, crypto buffer 16,384;
// - DATAGRAM frames: receive buffer 1,250,000 bytes (announced maximum frame size 65,535), send
//   buffer 1,048,576 bytes;
// - initial RTT 333 ms; initial and minimum MTU 1200; MTU discovery every 600 s up to 1452 bytes,
//   black-hole cooldown 60 s, minimum change 20 bytes; Cubic starting at 12,000 bytes.
// Loss detection (packet threshold 3, time threshold 9/8) and the persistent-congestion threshold
// (3) are fixed in the QUIC core with exactly these values. Everything else keeps the QUIC core's
// defaults. Each call builds a new record.
std::shared_ptr<const QuicTransportConfig> default_quic_transport_config();

}  // namespace corvane

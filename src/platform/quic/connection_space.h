#pragma once
// A packet number space of a `Connection` (private to the connection's own sources): what was
// received and must be acknowledged, what was sent and is in flight, the CRYPTO streams and the keys.

#include <optional>

#include "platform/quic/ack_tracker.h"
#include "platform/quic/connection.h"
#include "platform/quic/crypto/packet_protector.h"
#include "platform/quic/recv_stream_buffer.h"
#include "platform/quic/send_stream_buffer.h"
#include "platform/quic/sent_packets.h"

namespace platform::quic {

struct Connection::Space {
  explicit Space(bool immediate, Duration max_ack_delay) : acks(max_ack_delay, immediate) {}
  AckTracker acks;
  SentPackets sent;
  RecvStreamBuffer crypto_rx;
  SendStreamBuffer crypto_tx;
  std::optional<crypto::PacketProtector> rx;
  std::optional<crypto::PacketProtector> tx;
  bool discarded = false;
  bool probe = false;  // a probe timeout fired: send even beyond the window
};

}  // namespace platform::quic

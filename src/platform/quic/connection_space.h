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

// How long we may delay acknowledging an ack-eliciting packet (announced as max_ack_delay). Short,
// because the peer's probe timeout waits this long on top of the RTT before it probes: when an ACK
// is lost the sender stalls for about this long.
constexpr std::chrono::milliseconds kLocalMaxAckDelay{5};

// The indexes of the packet number spaces in `Connection::spaces_`.
inline constexpr std::size_t kInitial = 0, kHandshake = 1, kApp = 2;
// The error code a path is abandoned with when it failed validation, timed out or stopped working.
inline constexpr std::uint64_t kPathUnstableOrPoor = 0x3e76;

struct Connection::Space {
  explicit Space(bool immediate, Duration max_ack_delay) : acks(max_ack_delay, immediate) {}
  AckTracker acks;
  SentPackets sent;
  RecvStreamBuffer crypto_rx;
  SendStreamBuffer crypto_tx;
  std::optional<crypto::PacketProtector> rx;
  std::optional<crypto::PacketProtector> tx;
  bool discarded = false;
  // A probe timeout fired: this many more ack-eliciting packets go out even beyond the window.
  std::uint32_t probe = 0;
};

}  // namespace platform::quic

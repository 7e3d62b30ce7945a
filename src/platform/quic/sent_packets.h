#pragma once
// The send side of one packet number space: packets in flight, how ACK frames acknowledge them,
// and which are declared lost by the packet threshold (3) or the time threshold (9/8 RTT).
//
// Each sent packet keeps a record of what it carried that must be sent again if it is lost
// (`SentItem`s); the connection turns lost items back into frames. One tracker exists per packet
// number space (Initial, Handshake, and one application space per path).

#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/frame.h"
#include "platform/quic/rtt_estimator.h"
#include "platform/quic/time.h"
#include "platform/quic/transport_error.h"

namespace platform::quic {

struct SentStreamData {
  std::uint64_t stream_id;
  std::uint64_t offset;
  std::uint64_t length;
  bool fin;
};
struct SentCryptoData {
  std::uint64_t offset;
  std::uint64_t length;
};
struct SentAck {
  std::uint64_t largest;  // the largest this ACK reported
  std::uint32_t path = 0; // whose packet number space it acknowledged
};
// A control frame kept in encoded form (MAX_DATA, NEW_CONNECTION_ID, ...); the connection decides on
// loss whether it is still current.
struct SentControl {
  Bytes encoded;
};
using SentItem = std::variant<SentStreamData, SentCryptoData, SentAck, SentControl>;

struct SentPacket {
  std::uint64_t pn = 0;
  Instant time_sent{};
  std::uint64_t size = 0;
  bool ack_eliciting = false;
  bool in_flight = false;
  std::vector<SentItem> items;
  bool ecn_marked = false;  // sent as ECT(0)
  bool mtu_probe = false;   // a path MTU probe: its loss is no congestion signal
};

struct AckOutcome {
  std::vector<SentPacket> acked;  // newly acknowledged, ascending
  std::vector<SentPacket> lost;   // declared lost by this ACK, ascending
  bool rtt_sampled = false;
  bool persistent_congestion = false;
};

class SentPackets {
 public:
  static constexpr std::uint64_t kPacketThreshold = 3;
  // A packet is lost once it is this much older than the RTT (9/8) behind an acknowledged one.
  static constexpr std::int64_t kTimeThresholdNumerator = 9;
  static constexpr std::int64_t kTimeThresholdDenominator = 8;
  // Losses spanning more than this many probe timeouts are persistent congestion.
  static constexpr int kPersistentCongestionThreshold = 3;

  std::uint64_t next_pn() const noexcept { return next_pn_; }
  std::optional<std::uint64_t> largest_acked() const noexcept { return largest_acked_; }
  // Records a packet; its number must be next_pn() (numbers are never reused or skipped back).
  void on_sent(SentPacket packet);

  // Applies an ACK frame. Errors: PROTOCOL_VIOLATION when it acknowledges a number never sent.
  // `max_ack_delay` caps the peer's reported delay once `handshake_confirmed`.
  tl::expected<AckOutcome, TransportError> on_ack(const AckFrame& ack, Duration ack_delay, Instant now,
                                                  RttEstimator& rtt, Duration max_ack_delay,
                                                  bool handshake_confirmed);
  // Packets lost by the time threshold by `now` (for the loss timer).
  std::vector<SentPacket> detect_lost(Instant now, const RttEstimator& rtt);

  // The time-threshold deadline of the oldest unacked packet below the largest acked, if any.
  std::optional<Instant> loss_time() const noexcept { return loss_time_; }
  std::optional<Instant> last_ack_eliciting_time() const noexcept { return last_ack_eliciting_; }
  std::uint64_t ack_eliciting_in_flight() const noexcept { return eliciting_in_flight_; }
  // Whether the last two ack-eliciting packets were both sent after the largest acknowledged one.
  bool two_eliciting_beyond_largest_acked() const noexcept {
    return previous_eliciting_pn_ && (!largest_acked_ || *previous_eliciting_pn_ > *largest_acked_);
  }
  // Removes every packet (the space's keys were discarded); returns them so their bytes leave the flight.
  std::vector<SentPacket> discard_all();
  // The oldest unacknowledged packets (for PTO probes), up to `n`.
  std::vector<const SentPacket*> oldest_unacked(std::size_t n) const;

 private:
  void lose(std::vector<SentPacket>& out, Instant now, const RttEstimator& rtt);

  // Records by packet number from first_pn_ on (numbers are consecutive); a slot empties when its
  // packet is acknowledged or lost, and empty slots at the front are dropped. No allocation per
  // packet, unlike a node per packet.
  std::deque<std::optional<SentPacket>> packets_;
  std::uint64_t first_pn_ = 0;
  void drop_empty_front();
  std::uint64_t next_pn_ = 0;
  std::optional<std::uint64_t> largest_acked_;
  std::optional<Instant> loss_time_;
  std::optional<Instant> last_ack_eliciting_;
  std::optional<std::uint64_t> last_eliciting_pn_, previous_eliciting_pn_;
  std::uint64_t eliciting_in_flight_ = 0;
};

}  // namespace platform::quic

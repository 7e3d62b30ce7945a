#pragma once
// The receive side of one packet number space: which packet numbers arrived, when an ACK is due,
// the ECN counts to report, and the ACK frame that says so.
//
// One tracker exists per packet number space: Initial, Handshake, and one application space per
// path (a single-path connection has only path 0's).
//
// ACK policy: an ACK is due at once for the second ack-eliciting packet since the last ACK, for a
// packet that arrives out of order (below the largest, or leaving a gap), and for Initial and
// Handshake packets; otherwise within max_ack_delay of the first unacknowledged ack-eliciting one.
// While packets go missing (a gap within the last 256 arrivals), an ACK that answers several
// ack-eliciting packets (a receiver that reads a batch before it answers sends one ACK for all of
// them) is sent a second time in a packet of its own: the sender would otherwise wait a whole
// probe timeout whenever that one ACK is lost too.

#include <cstdint>
#include <optional>

#include "platform/quic/ecn.h"
#include "platform/quic/frame.h"
#include "platform/quic/range_set.h"
#include "platform/quic/time.h"

namespace platform::quic {

class AckTracker {
 public:
  // `immediate`: acknowledge every ack-eliciting packet at once (Initial and Handshake spaces).
  AckTracker(Duration max_ack_delay, bool immediate) : max_ack_delay_(max_ack_delay), immediate_(immediate) {}

  // Whether `pn` was seen already (a duplicate that must not be processed again).
  bool is_duplicate(std::uint64_t pn) const;
  // Records a packet whose payload was processed.
  void on_packet_received(std::uint64_t pn, bool ack_eliciting, Ecn ecn, Instant now);

  std::optional<std::uint64_t> largest_received() const { return received_.largest(); }
  // When an ACK frame must go out (nullopt: none owed). A deadline at or before now means "now".
  std::optional<Instant> ack_deadline() const {
    if (!first_unacked_eliciting_) return std::nullopt;
    if (immediate_ || eliciting_since_ack_ >= 2 || out_of_order_) return *first_unacked_eliciting_;
    return *first_unacked_eliciting_ + max_ack_delay_;
  }
  // Whether any unacknowledged packet would make an ACK worth sending alongside other frames.
  bool has_news() const noexcept { return news_ || repeat_due_; }
  // Whether the last ACK is owed once more, at once. Not a deadline: a repeat that cannot go now
  // (nothing may be sent) rides along with the next packet instead.
  bool repeat_due() const noexcept { return repeat_due_; }

  // The ACK frame describing what arrived (at most `max_ranges` ranges, newest first), with the
  // delay since the largest arrived scaled by 2^exponent. Precondition: something was received.
  AckFrame build(Instant now, std::uint64_t ack_delay_exponent, std::size_t max_ranges = 64) const;
  // Called once an ACK built by `build` was put into a packet.
  void on_ack_sent();
  // The peer acknowledged a packet of ours that carried an ACK whose largest was `largest`: older
  // ranges need not be reported again.
  void on_ack_frame_acked(std::uint64_t largest);

 private:
  RangeSet received_;
  Duration max_ack_delay_;
  bool immediate_;
  std::optional<Instant> largest_time_;
  std::optional<Instant> first_unacked_eliciting_;
  std::uint32_t eliciting_since_ack_ = 0;
  bool out_of_order_ = false;
  bool news_ = false;
  bool repeat_due_ = false;  // the last ACK is to be sent once more
  // Arrivals since the last one out of order, counted up to kLossMemory (none yet: no loss seen).
  static constexpr std::uint32_t kLossMemory = 256;
  std::uint32_t since_gap_ = kLossMemory;
  EcnCounts ecn_;
  bool ecn_seen_ = false;
};

}  // namespace platform::quic

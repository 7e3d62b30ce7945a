#include "platform/quic/ack_tracker.h"

#include "platform/error/assert.h"

namespace platform::quic {

bool AckTracker::is_duplicate(std::uint64_t pn) const {
  if (received_.contains(pn)) return true;
  // Below what we still track: treated as seen (it is either a duplicate or too old to matter).
  auto lo = received_.smallest();
  return lo && pn < *lo && received_.range_count() > 0 && largest_time_ && pn + 4096 < *lo;
}

void AckTracker::on_packet_received(std::uint64_t pn, bool ack_eliciting, Ecn ecn, Instant now) {
  const auto largest = received_.largest();
  if (largest && (pn < *largest || pn > *largest + 1)) {
    out_of_order_ = true;
    since_gap_ = 0;
  } else if (since_gap_ < kLossMemory) {
    ++since_gap_;
  }
  received_.insert(pn);
  if (!largest || pn > *largest) largest_time_ = now;
  switch (ecn) {
    case Ecn::Ect0: ++ecn_.ect0; ecn_seen_ = true; break;
    case Ecn::Ect1: ++ecn_.ect1; ecn_seen_ = true; break;
    case Ecn::Ce: ++ecn_.ce; ecn_seen_ = true; break;
    case Ecn::NotEct: break;
  }
  news_ = true;
  if (ack_eliciting) {
    ++eliciting_since_ack_;
    if (!first_unacked_eliciting_) first_unacked_eliciting_ = now;
  }
}

AckFrame AckTracker::build(Instant now, std::uint64_t ack_delay_exponent, std::size_t max_ranges) const {
  KESTRUNE_ASSERT(!received_.empty(), "an ACK needs a received packet");
  AckFrame f;
  const auto& r = received_.ranges();
  for (auto it = r.rbegin(); it != r.rend() && f.ranges.size() < max_ranges; ++it)
    f.ranges.push_back({it->first, it->second});
  if (largest_time_ && now > *largest_time_) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - *largest_time_).count();
    f.ack_delay = static_cast<std::uint64_t>(us) >> ack_delay_exponent;
  }
  if (ecn_seen_) f.ecn = ecn_;
  return f;
}

void AckTracker::on_ack_sent() {
  // A repeat is owed for an ACK of two or more ack-eliciting packets while packets go missing
  // (a gap within the last kLossMemory arrivals); the repeat itself asks for none.
  repeat_due_ = !repeat_due_ && !immediate_ && eliciting_since_ack_ >= 2 && since_gap_ < kLossMemory;
  first_unacked_eliciting_.reset();
  eliciting_since_ack_ = 0;
  out_of_order_ = false;
  news_ = false;
}

void AckTracker::on_ack_frame_acked(std::uint64_t largest) {
  // Keep the range holding `largest` itself so the next ACK still starts from a correct largest.
  if (auto top = received_.largest(); top && largest < *top) received_.remove_below(largest + 1);
}

}  // namespace platform::quic

/*
 * Keeps the records of one packet number space from sending until each is acknowledged, declared
 * lost or discarded. Records sit in a deque where packet pn has slot pn - first_pn_, so the front
 * may only be trimmed together with first_pn_. Acknowledgement and loss move records out to the
 * caller and leave empty slots behind. An ACK first raises largest_acked_ and updates the RTT,
 * then runs the loss pass, which measures against both; the loss timer runs the same pass without
 * an ACK.
 */
#include "platform/quic/sent_packets.h"

#include <algorithm>
#include <utility>

#include "platform/error/assert.h"

namespace platform::quic {

void SentPackets::on_sent(SentPacket packet) {
  KESTRUNE_ASSERT(packet.pn == next_pn_, "packet numbers are sent in order");
  next_pn_ = packet.pn + 1;
  if (packet.ack_eliciting) {
    last_ack_eliciting_ = packet.time_sent;
    previous_eliciting_pn_ = std::exchange(last_eliciting_pn_, packet.pn);
    ++eliciting_in_flight_;
  }
  // An empty deque is anchored anew at this number, because discard_all clears the slots without
  // moving first_pn_.
  if (packets_.empty()) first_pn_ = packet.pn;
  packets_.emplace_back(std::move(packet));
}

void SentPackets::drop_empty_front() {
  while (!packets_.empty() && !packets_.front()) {
    packets_.pop_front();
    ++first_pn_;
  }
}

tl::expected<AckOutcome, TransportError> SentPackets::on_ack(const AckFrame& ack, Duration ack_delay, Instant now,
                                                             RttEstimator& rtt, Duration max_ack_delay,
                                                             bool handshake_confirmed) {
  // Checked before any state changes, so a rejected ACK leaves the tracker as it was. With
  // next_pn_ 8, acknowledging 7 is fine and 8 is an error.
  if (ack.largest() >= next_pn_)
    return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                          "ACK of a packet number never sent", frame_type::kAck));
  AckOutcome out;
  bool largest_newly_acked = false;
  bool any_eliciting = false;
  // Ranges are disjoint and descending (as parsed and as built): walked from the last, packets come
  // out ascending. Only numbers within the recorded span are visited, however wide the ranges.
  const std::uint64_t end_pn = first_pn_ + packets_.size();
  // Upper bound for a single reserve, counting empty slots too. With slots 10..14, a range 12..40
  // is clipped to 12..14 and adds 3.
  std::size_t span = 0;
  for (const AckRange& range : ack.ranges) {
    if (range.largest < first_pn_ || range.smallest >= end_pn) continue;
    span += static_cast<std::size_t>(std::min(range.largest, end_pn - 1) - std::max(range.smallest, first_pn_) + 1);
  }
  out.acked.reserve(span);
  for (auto r = ack.ranges.rbegin(); r != ack.ranges.rend(); ++r) {
    const AckRange& range = *r;
    if (range.largest < first_pn_ || range.smallest >= end_pn) continue;
    const std::uint64_t hi = std::min(range.largest, end_pn - 1);
    for (std::uint64_t pn = std::max(range.smallest, first_pn_); pn <= hi; ++pn) {
      auto& slot = packets_[static_cast<std::size_t>(pn - first_pn_)];
      // Already acknowledged or lost, so a repeated ACK neither counts nor returns a packet twice.
      if (!slot) continue;
      if (pn == ack.largest()) largest_newly_acked = true;
      any_eliciting |= slot->ack_eliciting;
      if (slot->ack_eliciting) --eliciting_in_flight_;
      out.acked.push_back(std::move(*slot));
      // A moved-from optional still holds a value; without the reset the slot would pass for a
      // packet in flight.
      slot.reset();
    }
  }
  drop_empty_front();
  // A late, reordered ACK must not lower this mark, since the loss pass measures both thresholds
  // against it.
  if (!largest_acked_ || ack.largest() > *largest_acked_) largest_acked_ = ack.largest();
  if (out.acked.empty()) return out;

  if (largest_newly_acked && any_eliciting) {
    // The walk was ascending and the largest number was newly acknowledged, so it is the last one
    // collected.
    const SentPacket& largest = out.acked.back();
    if (now >= largest.time_sent) {
      rtt.update(now - largest.time_sent, ack_delay, max_ack_delay, handshake_confirmed);
      out.rtt_sampled = true;
    }
  }
  lose(out.lost, now, rtt);

  // Persistent congestion: two ack-eliciting losses more than kPersistentCongestionThreshold PTOs apart with nothing between
  // them acknowledged. The lost set here is contiguous in what remained unacknowledged.
  if (rtt.has_sample() && out.lost.size() >= 2) {
    // With a PTO base of 100 ms and a max_ack_delay of 25 ms, the losses must lie more than 375 ms
    // apart.
    const Duration period = (rtt.pto_base() + max_ack_delay) * kPersistentCongestionThreshold;
    std::optional<Instant> first;
    for (const SentPacket& p : out.lost) {
      if (!p.ack_eliciting) continue;
      if (!first) first = p.time_sent;
      if (p.time_sent - *first > period) out.persistent_congestion = true;
    }
    // Only if no acknowledged packet lies between the lost ones.
    if (out.persistent_congestion) {
      const std::uint64_t lo = out.lost.front().pn, hi = out.lost.back().pn;
      for (const SentPacket& a : out.acked)
        if (a.pn > lo && a.pn < hi) out.persistent_congestion = false;
    }
  }
  return out;
}

void SentPackets::lose(std::vector<SentPacket>& out, Instant now, const RttEstimator& rtt) {
  loss_time_.reset();
  if (!largest_acked_) return;
  const Duration base = std::max(rtt.latest(), rtt.smoothed());
  // With a latest RTT of 80 ms and a smoothed one of 72 ms this gives 90 ms; it never drops below
  // kGranularity.
  const Duration delay = std::max<Duration>(base * kTimeThresholdNumerator / kTimeThresholdDenominator, kGranularity);
  for (std::size_t i = 0; i < packets_.size() && first_pn_ + i < *largest_acked_; ++i) {
    auto& slot = packets_[i];
    if (!slot) continue;
    const bool by_time = slot->time_sent + delay <= now;
    // With 10 as the largest acknowledged, 7 and below are lost by count, while 8 and 9 wait for
    // their deadline.
    const bool by_count = *largest_acked_ >= slot->pn + kPacketThreshold;
    if (by_time || by_count) {
      if (slot->ack_eliciting) --eliciting_in_flight_;
      out.push_back(std::move(*slot));
      slot.reset();
    } else {
      // Same sum as in by_time, so a timer firing exactly at loss_time_ finds the packet lost.
      const Instant when = slot->time_sent + delay;
      if (!loss_time_ || when < *loss_time_) loss_time_ = when;
    }
  }
  // Trimmed only after the loop, as popping inside it would shift the index i.
  drop_empty_front();
}

std::vector<SentPacket> SentPackets::detect_lost(Instant now, const RttEstimator& rtt) {
  std::vector<SentPacket> lost;
  lose(lost, now, rtt);
  return lost;
}

std::vector<SentPacket> SentPackets::discard_all() {
  std::vector<SentPacket> all;
  all.reserve(packets_.size());
  for (auto& slot : packets_)
    if (slot) all.push_back(std::move(*slot));
  // next_pn_ and largest_acked_ survive, so numbering goes on where it stopped.
  packets_.clear();
  loss_time_.reset();
  eliciting_in_flight_ = 0;
  last_ack_eliciting_.reset();
  last_eliciting_pn_.reset();
  previous_eliciting_pn_.reset();
  return all;
}

// The pointers reach into packets_ and hold only until their packet is acknowledged, lost or
// discarded.
std::vector<const SentPacket*> SentPackets::oldest_unacked(std::size_t n) const {
  std::vector<const SentPacket*> out;
  for (auto it = packets_.begin(); it != packets_.end() && out.size() < n; ++it)
    if (*it && (*it)->ack_eliciting) out.push_back(&**it);
  return out;
}

}  // namespace platform::quic

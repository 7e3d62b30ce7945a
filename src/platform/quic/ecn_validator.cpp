/*
 * Runs the marking test as a state machine: on_sent() ends the marking phase, on_ack() compares
 * the peer's counts with the last accepted ones of the same space, and on_lost() and
 * on_probe_timeout() decide when no proof arrives. Failed is final, as no method leaves it.
 */
#include "platform/quic/ecn_validator.h"

namespace platform::quic {

void EcnValidator::on_sent(bool marked) {
  if (!marked || state_ != State::Testing) return;
  if (++testing_sent_ >= kTestingPackets) state_ = State::Unknown;
}

bool EcnValidator::on_ack(std::size_t space, const std::optional<EcnCounts>& counts, std::uint64_t marked) {
  if (state_ == State::Failed || space >= kSpaces) return false;
  if (!counts) {
    if (marked > 0) state_ = State::Failed;
    return false;
  }
  EcnCounts& seen = seen_[space];
  if (counts->ect0 < seen.ect0 || counts->ect1 < seen.ect1 || counts->ce < seen.ce) return false;
  const std::uint64_t ect0_rise = counts->ect0 - seen.ect0;
  // CE counts as arrival too, since a router may turn ECT(0) into CE: for 3 marked packets, rises
  // of 2 and 1 pass, 2 and 0 fail.
  const std::uint64_t ce_rise = counts->ce - seen.ce;
  seen = *counts;
  // Compared without overflow: counts are varints, their sum fits.
  if (ect0_rise + ce_rise < marked) {
    state_ = State::Failed;
    return false;
  }
  if (marked > 0 && (state_ == State::Testing || state_ == State::Unknown)) state_ = State::Capable;
  return ce_rise > 0;
}

void EcnValidator::on_lost(std::uint64_t marked) {
  if (state_ != State::Testing && state_ != State::Unknown) return;
  testing_lost_ += marked;
  if (state_ == State::Unknown && testing_lost_ >= testing_sent_) state_ = State::Failed;
}

void EcnValidator::on_probe_timeout() {
  if (state_ != State::Testing) return;
  // Without the check for zero, 0 lost of 0 sent would pass for a total loss.
  state_ = testing_sent_ > 0 && testing_lost_ >= testing_sent_ ? State::Failed : State::Unknown;
}

}  // namespace platform::quic

#include "platform/quic/rtt_estimator.h"

#include <algorithm>

namespace platform::quic {

void RttEstimator::update(Duration latest, Duration ack_delay, Duration max_ack_delay, bool handshake_confirmed) {
  latest_ = latest;
  if (!has_sample_) {
    has_sample_ = true;
    min_ = latest;
    smoothed_ = latest;
    rttvar_ = latest / 2;
    return;
  }
  min_ = std::min(min_, latest);
  if (handshake_confirmed) ack_delay = std::min(ack_delay, max_ack_delay);
  Duration adjusted = latest;
  // The peer's delay is subtracted only when that does not take the sample below the minimum.
  if (latest >= min_ + ack_delay) adjusted = latest - ack_delay;
  const Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  rttvar_ = (rttvar_ * 3 + diff) / 4;
  smoothed_ = (smoothed_ * 7 + adjusted) / 8;
}

Duration RttEstimator::pto_base() const noexcept { return smoothed_ + std::max(rttvar_ * 4, kGranularity); }

}  // namespace platform::quic

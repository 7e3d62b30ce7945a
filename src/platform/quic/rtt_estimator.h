#pragma once
// Round-trip time estimation of one path: latest, minimum, smoothed RTT and its variation, as loss
// detection and the congestion controller need them.

#include "platform/quic/time.h"

namespace platform::quic {

class RttEstimator {
 public:
  explicit RttEstimator(Duration initial_rtt) : smoothed_(initial_rtt), rttvar_(initial_rtt / 2) {}

  // A sample: `latest` measured from the largest newly acknowledged packet, `ack_delay` as the peer
  // reported it. Before the handshake is confirmed the peer's delay is not capped at max_ack_delay.
  void update(Duration latest, Duration ack_delay, Duration max_ack_delay, bool handshake_confirmed);

  bool has_sample() const noexcept { return has_sample_; }
  Duration latest() const noexcept { return latest_; }
  Duration min() const noexcept { return min_; }
  Duration smoothed() const noexcept { return smoothed_; }
  Duration rttvar() const noexcept { return rttvar_; }
  // The probe timeout before backoff, without max_ack_delay: smoothed + max(4*rttvar, granularity).
  Duration pto_base() const noexcept;

 private:
  bool has_sample_ = false;
  Duration latest_{};
  Duration min_{};
  Duration smoothed_;
  Duration rttvar_;
};

}  // namespace platform::quic

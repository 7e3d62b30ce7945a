#include "platform/quic/congestion_controller.h"

#include <algorithm>
#include <cmath>

namespace platform::quic {
namespace {

constexpr double kBeta = 0.7;
constexpr double kC = 0.4;  // in segments / s^3
const double kAlpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CongestionController::CongestionController(std::uint64_t initial_window, std::uint64_t max_datagram_size)
    : mss_(max_datagram_size), cwnd_(initial_window), tokens_(static_cast<double>(initial_window)) {}

void CongestionController::on_packet_sent(std::uint64_t bytes, Instant) { in_flight_ += bytes; }

void CongestionController::on_packet_removed(std::uint64_t bytes) { in_flight_ -= std::min(in_flight_, bytes); }

void CongestionController::on_packet_acked(std::uint64_t bytes, Instant sent_time, Instant now, Duration srtt,
                                           bool app_limited) {
  on_packet_removed(bytes);
  if (in_recovery(sent_time) || app_limited) return;
  if (in_slow_start()) {
    cwnd_ += bytes;
    return;
  }
  const double mss = static_cast<double>(mss_);
  if (!epoch_start_) {
    // Congestion avoidance entered without a loss (slow start reached ssthresh): start an epoch at
    // the current window.
    epoch_start_ = now;
    w_max_ = static_cast<double>(cwnd_);
    cwnd_prior_ = w_max_;
    k_ = 0;
    w_est_ = static_cast<double>(cwnd_);
  }
  const double cwnd = static_cast<double>(cwnd_);
  // The Reno-friendly estimate grows at Reno's own rate once it is back at the window the last
  // reduction started from.
  const double alpha = w_est_ >= cwnd_prior_ ? 1.0 : kAlpha;
  w_est_ += alpha * static_cast<double>(bytes) / cwnd * mss;
  const double t = seconds(now - *epoch_start_) + seconds(srtt);
  const double w_cubic = (kC * std::pow(t - k_, 3.0)) * mss + w_max_;
  if (w_cubic < w_est_) {
    cwnd_ = static_cast<std::uint64_t>(w_est_);
  } else {
    const double target = std::clamp(w_cubic, cwnd, 1.5 * cwnd);
    cwnd_ += static_cast<std::uint64_t>((target - cwnd) / cwnd * static_cast<double>(bytes));
  }
}

void CongestionController::on_congestion_event(Instant sent_time, Instant now) {
  if (in_recovery(sent_time)) return;
  recovery_start_ = now;
  ++congestion_events_;
  const double cwnd = static_cast<double>(cwnd_);
  cwnd_prior_ = cwnd;
  // Fast convergence: a window that stopped short of the last maximum releases bandwidth sooner.
  w_max_ = cwnd < w_max_ ? cwnd * (1.0 + kBeta) / 2.0 : cwnd;
  ssthresh_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(cwnd * kBeta), 2 * mss_);
  cwnd_ = ssthresh_;
  k_ = std::cbrt((w_max_ - static_cast<double>(cwnd_)) / static_cast<double>(mss_) / kC);
  epoch_start_ = now;
  w_est_ = static_cast<double>(cwnd_);
}

void CongestionController::on_persistent_congestion() {
  ++persistent_congestions_;
  cwnd_ = 2 * mss_;
  ssthresh_ = std::max<std::uint64_t>(ssthresh_ == UINT64_MAX ? cwnd_ : ssthresh_, 2 * mss_);
  epoch_start_.reset();
  recovery_start_.reset();
}

Instant CongestionController::next_send_time(Instant now, Duration srtt, std::uint64_t bytes) {
  const double rate = 1.25 * static_cast<double>(cwnd_) / std::max(seconds(srtt), 1e-6);  // bytes per second
  // A quarter of the window may leave at once, and never less than two datagrams: a small window is
  // spread over the round trip too. Sent as one burst it is acknowledged as one (a receiver reads
  // the burst at once), and losing that one acknowledgement leaves the sender waiting for a probe
  // timeout.
  const double burst = static_cast<double>(std::max<std::uint64_t>(cwnd_ / 4, 2 * mss_));
  // The tokens start at the initial window, which leaves as one flight; refills stop at the burst.
  if (last_refill_ && now > *last_refill_) tokens_ = std::min(burst, tokens_ + seconds(now - *last_refill_) * rate);
  last_refill_ = std::max(now, last_refill_.value_or(now));
  const double need = static_cast<double>(bytes);
  if (tokens_ >= need) {
    tokens_ -= need;
    return now;
  }
  const double wait = (need - tokens_) / rate;
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(wait));
}

}  // namespace platform::quic

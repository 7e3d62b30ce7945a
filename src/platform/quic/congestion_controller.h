#pragma once
// Cubic congestion control (slow start, then the cubic window function with its Reno-friendly
// region and fast convergence) for one path, plus the pacing that spreads a window over an RTT.
//
// All sizes are bytes. The window starts at `initial_window` (12,000: ten 1200-byte datagrams) and
// never falls below two datagrams. A congestion event (loss or ECN-CE) only counts once per round:
// losses of packets sent before the current recovery period began are ignored.

#include <cstdint>
#include <optional>

#include "platform/quic/time.h"

namespace platform::quic {

class CongestionController {
 public:
  CongestionController(std::uint64_t initial_window, std::uint64_t max_datagram_size);

  std::uint64_t window() const noexcept { return cwnd_; }
  std::uint64_t bytes_in_flight() const noexcept { return in_flight_; }
  std::uint64_t available() const noexcept { return cwnd_ > in_flight_ ? cwnd_ - in_flight_ : 0; }
  bool in_slow_start() const noexcept { return cwnd_ < ssthresh_; }
  bool in_recovery(Instant sent_time) const noexcept { return recovery_start_ && sent_time <= *recovery_start_; }

  void on_packet_sent(std::uint64_t bytes, Instant now);
  // `app_limited`: the sender did not fill the window, so it must not grow on this ack.
  void on_packet_acked(std::uint64_t bytes, Instant sent_time, Instant now, Duration smoothed_rtt, bool app_limited);
  // Lost or discarded packets that were in flight leave the flight without touching the window.
  void on_packet_removed(std::uint64_t bytes);
  // A loss or CE mark of a packet sent at `sent_time`.
  void on_congestion_event(Instant sent_time, Instant now);
  // Persistent congestion: the window collapses to its minimum.
  void on_persistent_congestion();

  std::uint64_t congestion_events() const noexcept { return congestion_events_; }
  std::uint64_t persistent_congestions() const noexcept { return persistent_congestions_; }

  // Pacing: the earliest time the next `bytes` may be sent; `now` when it may go at once.
  Instant next_send_time(Instant now, Duration smoothed_rtt, std::uint64_t bytes);

 private:
  std::uint64_t mss_;
  std::uint64_t cwnd_;
  std::uint64_t ssthresh_ = UINT64_MAX;
  std::uint64_t in_flight_ = 0;
  std::optional<Instant> recovery_start_;
  // Cubic state (windows in bytes).
  double w_max_ = 0;
  double k_ = 0;
  double w_est_ = 0;
  double cwnd_prior_ = 0;  // the window when the last reduction began
  std::optional<Instant> epoch_start_;
  // Pacing: tokens in bytes, refilled at 1.25 * cwnd / srtt.
  double tokens_;
  std::optional<Instant> last_refill_;
  std::uint64_t congestion_events_ = 0;
  std::uint64_t persistent_congestions_ = 0;
};

}  // namespace platform::quic

#pragma once
// Path MTU discovery for one path, datagram-packetization style: the path starts at the base size
// every QUIC path must carry (1200 bytes), and probes larger sizes with packets of PING and PADDING
// alone; an acknowledged probe raises the size used from then on, a probe lost three times lowers
// the top of the search. The search tries the upper bound first, then halves the range until it is
// narrower than `minimum_change`, and starts again from the size reached after `interval`.
//
// Probes are not data: their loss says nothing about congestion (the caller must not react to it) and
// nothing is sent again. A black hole — the path stops carrying packets above the base size while
// smaller ones still get through — shows as kBlackHoleLosses lost packets larger than the base with
// no larger packet acknowledged in between; the size then falls back to the base, and the search
// resumes after `black_hole_cooldown`.

#include <cstdint>
#include <optional>

#include "platform/quic/time.h"

namespace platform::quic {

struct PmtudConfig {
  bool enabled = true;
  std::uint64_t base = 1200;         // the smallest size, also where every path starts
  std::uint64_t upper_bound = 1452;  // never probed beyond
  Duration interval = std::chrono::seconds(600);
  Duration black_hole_cooldown = std::chrono::seconds(60);
  std::uint64_t minimum_change = 20;
};

class Pmtud {
 public:
  using Config = PmtudConfig;
  enum class State : std::uint8_t { Disabled, Searching, Complete, BlackHole };
  static constexpr std::uint32_t kMaxProbes = 3;
  static constexpr std::uint32_t kBlackHoleLosses = 3;

  explicit Pmtud(const Config& config = {});

  State state() const noexcept { return state_; }
  // The largest datagram the path is known to carry.
  std::uint64_t current() const noexcept { return current_; }
  std::uint64_t base() const noexcept { return config_.base; }
  std::uint64_t black_holes() const noexcept { return black_holes_; }
  // The peer's max_udp_payload_size: no probe goes beyond it.
  void set_peer_limit(std::uint64_t limit);

  // The size of the probe to send now, if one is due (none while one is in flight).
  std::optional<std::uint64_t> probe_due(Instant now);
  void on_probe_sent(std::uint64_t size);
  void on_probe_acked(std::uint64_t size);
  void on_probe_lost(std::uint64_t size);
  // Packets other than probes, for black-hole detection. `on_packet_lost` returns true when it
  // declared a black hole (the size fell back to the base).
  void on_packet_acked(std::uint64_t size);
  bool on_packet_lost(std::uint64_t size, Instant now);
  // When a finished or interrupted search starts again (for the caller's timer).
  std::optional<Instant> next_timer() const;
  // The caller's timer fired: a search whose time came starts again (its probes then go whenever
  // the caller may send one), so the timer never stays due while probes are held back.
  void on_timer(Instant now);

 private:
  std::uint64_t top() const noexcept;
  void restart();

  Config config_;
  State state_ = State::Searching;
  std::uint64_t current_;
  std::uint64_t low_;   // largest size that worked in this search
  std::uint64_t high_ = 0;  // largest size not known to fail
  std::uint64_t peer_limit_ = UINT64_MAX;
  bool tried_top_ = false;
  std::uint32_t failures_ = 0;  // of the current candidate
  std::uint64_t in_flight_ = 0;  // size of the probe in flight, 0: none
  std::uint32_t large_lost_ = 0;
  std::uint64_t black_holes_ = 0;
  std::optional<Instant> resume_at_;
};

}  // namespace platform::quic

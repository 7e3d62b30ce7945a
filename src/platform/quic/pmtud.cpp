/*
 * Searches for the largest datagram a path carries, between low_, known to work, and high_, not
 * yet ruled out. The caller asks probe_due for a size, confirms it with on_probe_sent, then
 * reports its ack or loss, which can move one end. Repeated losses of ordinary large packets throw
 * the size back to the base, and a timer restarts a search that has ended.
 */
#include "platform/quic/pmtud.h"

#include <algorithm>

namespace platform::quic {

Pmtud::Pmtud(const Config& config) : config_(config), current_(config.base), low_(config.base) {
  high_ = top();
  if (!config_.enabled || config_.upper_bound <= config_.base) state_ = State::Disabled;
}

std::uint64_t Pmtud::top() const noexcept {
  return std::max(config_.base, std::min(config_.upper_bound, peer_limit_));
}

void Pmtud::set_peer_limit(std::uint64_t limit) {
  peer_limit_ = limit;
  // Only lowers the end of a running search; a higher limit counts from the next restart, which
  // computes top() afresh.
  high_ = std::min(high_, top());
}

void Pmtud::restart() {
  state_ = State::Searching;
  low_ = current_;
  high_ = top();
  tried_top_ = false;
  failures_ = 0;
  resume_at_.reset();
}

void Pmtud::on_timer(Instant now) {
  if ((state_ == State::Complete || state_ == State::BlackHole) && resume_at_ && now >= *resume_at_) restart();
}

std::optional<std::uint64_t> Pmtud::probe_due(Instant now) {
  if (state_ == State::Disabled || in_flight_ != 0) return std::nullopt;
  on_timer(now);
  if (state_ == State::Complete || state_ == State::BlackHole) return std::nullopt;
  if (high_ <= low_ || high_ - low_ < config_.minimum_change) {
    state_ = State::Complete;
    resume_at_ = now + config_.interval;
    return std::nullopt;
  }
  // Rounding up keeps the probe above low_. With 1200 and 1452, 1452 goes first; lost three times,
  // it leaves high_ at 1451, and the next probe is 1200 + 252 / 2 = 1326.
  return tried_top_ ? low_ + (high_ - low_ + 1) / 2 : high_;
}

void Pmtud::on_probe_sent(std::uint64_t size) { in_flight_ = size; }

void Pmtud::on_probe_acked(std::uint64_t size) {
  if (size == in_flight_) in_flight_ = 0;
  current_ = std::max(current_, size);
  low_ = std::max(low_, size);
  tried_top_ = true;
  failures_ = 0;
}

void Pmtud::on_probe_lost(std::uint64_t size) {
  if (size != in_flight_) return;  // a probe of an earlier search
  in_flight_ = 0;
  if (++failures_ < kMaxProbes) return;
  failures_ = 0;
  tried_top_ = true;
  high_ = std::min(high_, size - 1);
}

void Pmtud::on_packet_acked(std::uint64_t size) {
  if (size > config_.base) large_lost_ = 0;
}

bool Pmtud::on_packet_lost(std::uint64_t size, Instant now) {
  if (state_ == State::Disabled || size <= config_.base || current_ <= config_.base) return false;
  if (++large_lost_ < kBlackHoleLosses) return false;
  large_lost_ = 0;
  ++black_holes_;
  current_ = config_.base;
  low_ = config_.base;
  // A probe still out is forgotten, or probe_due would stay blocked until its fate was reported.
  in_flight_ = 0;
  state_ = State::BlackHole;
  resume_at_ = now + config_.black_hole_cooldown;
  return true;
}

std::optional<Instant> Pmtud::next_timer() const {
  if (state_ == State::Complete || state_ == State::BlackHole) return resume_at_;
  return std::nullopt;
}

}  // namespace platform::quic

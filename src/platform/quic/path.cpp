#include "platform/quic/path.h"

#include <algorithm>

#include <sodium.h>

namespace platform::quic {
namespace {

// Peer addresses a path remembers as validated, so a peer flapping between two of them (a NAT that
// rebinds back and forth) is not challenged every time.
constexpr std::size_t kRememberedAddresses = 4;

ChallengeData random_challenge() {
  // Challenge data must be unpredictable, or an off-path attacker could answer for an address it
  // does not own.
  if (sodium_init() < 0) std::abort();
  ChallengeData d{};
  randombytes_buf(d.data(), d.size());
  return d;
}

}  // namespace

Path::Path(PathId id, NetworkPath network, bool validated, Limits limits, Instant now, bool amplification_limited)
    : last_received(now),
      last_ack_eliciting_sent(now),
      id_(id),
      network_(std::move(network)),
      limits_(limits),
      validated_(validated),
      rtt_(limits.initial_rtt),
      cc_(limits.initial_window, limits.max_datagram_size),
      amplification_limited_(amplification_limited) {
  if (validated_) validated_addresses_.push_back(network_.remote);
  if (!limits.ecn) ecn = EcnValidator(false);
  mtu = Pmtud(limits.mtu);
}

void Path::set_validated() {
  validated_ = true;
  if (std::find(validated_addresses_.begin(), validated_addresses_.end(), network_.remote) ==
      validated_addresses_.end()) {
    if (validated_addresses_.size() == kRememberedAddresses) validated_addresses_.erase(validated_addresses_.begin());
    validated_addresses_.push_back(network_.remote);
  }
}

bool Path::migrate_to(const PeerAddress& remote) {
  if (remote == network_.remote) return false;
  const bool known = std::find(validated_addresses_.begin(), validated_addresses_.end(), remote) !=
                     validated_addresses_.end();
  if (validated_) {
    fallback_ = network_;
    ip_changed_ = false;
  }
  ip_changed_ = ip_changed_ || remote.ip != network_.remote.ip;
  network_.remote = remote;
  validation_.reset();
  if (known) {
    validated_ = true;
    if (ip_changed_) restart_recovery();
    ip_changed_ = false;
    return false;
  }
  validated_ = false;
  amp_received_ = 0;
  amp_sent_ = 0;
  return true;
}

void Path::rebind_local(std::optional<IpAddress> local_ip) {
  network_.local_ip = local_ip;
  // A new local address is a new path as far as congestion goes.
  restart_recovery();
}

void Path::restart_recovery() {
  const std::uint64_t in_flight = cc_.bytes_in_flight();
  rtt_ = RttEstimator(limits_.initial_rtt);
  cc_ = CongestionController(limits_.initial_window, limits_.max_datagram_size);
  // Packets still in flight on the old path leave the flight when acknowledged or lost.
  cc_.on_packet_sent(in_flight, last_received);
  pto_count = 0;
  pacing_until.reset();
}

void Path::start_validation(Instant now, Duration probe_interval, Duration timeout) {
  validation_ = Validation{{}, now, now + timeout, probe_interval};
}

std::optional<ChallengeData> Path::challenge_to_send(Instant now) {
  if (!validation_ || now < validation_->next_send) return std::nullopt;
  // A bounded number outstanding: each repeat carries fresh data, and an answer to any counts.
  if (validation_->outstanding.size() == 8) validation_->outstanding.erase(validation_->outstanding.begin());
  validation_->outstanding.push_back(random_challenge());
  validation_->next_send = now + validation_->interval;
  validation_->interval = validation_->interval * 2;
  return validation_->outstanding.back();
}

bool Path::on_response(const ChallengeData& data) {
  if (!validation_) return false;
  const auto& o = validation_->outstanding;
  if (std::find(o.begin(), o.end(), data) == o.end()) return false;
  validation_.reset();
  set_validated();
  // RTT and congestion state describe the old network path; a port change alone (a NAT rebinding)
  // keeps them.
  if (ip_changed_) restart_recovery();
  ip_changed_ = false;
  fallback_.reset();
  return true;
}

bool Path::validation_expired(Instant now, bool* reverted) {
  *reverted = false;
  if (!validation_ || now < validation_->deadline) return false;
  validation_.reset();
  if (fallback_) {
    network_ = *fallback_;
    fallback_.reset();
    validated_ = true;
    ip_changed_ = false;
    *reverted = true;
  }
  return true;
}

std::optional<Instant> Path::validation_deadline() const {
  if (!validation_) return std::nullopt;
  return std::min(validation_->next_send, validation_->deadline);
}

std::uint64_t Path::amplification_allowance() const {
  if (validated_ || !amplification_limited_) return UINT64_MAX;
  const std::uint64_t limit = amp_received_ * 3;
  return limit > amp_sent_ ? limit - amp_sent_ : 0;
}

void Path::on_datagram_received(std::size_t bytes) {
  stats_.received_bytes += bytes;
  if (!validated_) amp_received_ += bytes;
}

void Path::on_datagram_sent(std::size_t bytes) {
  stats_.sent_bytes += bytes;
  if (!validated_) amp_sent_ += bytes;
}

PathStats Path::stats() const {
  PathStats s = stats_;
  s.rtt = rtt_.smoothed();
  s.min_rtt = rtt_.min();
  s.rtt_measured = rtt_.has_sample();
  s.congestion_window = cc_.window();
  s.congestion_events = cc_.congestion_events();
  s.persistent_congestions = cc_.persistent_congestions();
  return s;
}

}  // namespace platform::quic

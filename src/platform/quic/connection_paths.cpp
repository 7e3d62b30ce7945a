// Path validation and migration of `Connection`: following a peer to a new address, answering and
// sending PATH_CHALLENGE, and the anti-amplification limit towards unvalidated addresses. Applies to
// every path; the multipath-only parts live in connection_multipath.cpp.

#include <algorithm>

#include "platform/error/assert.h"
#include "platform/quic/connection.h"
#include "platform/quic/connection_space.h"
#include "platform/quic/packet_header.h"

namespace platform::quic {
namespace {

// Datagrams carrying PATH_CHALLENGE or PATH_RESPONSE are expanded to this size where the
// amplification limit allows, so a path is only validated if it carries full-size datagrams.
constexpr std::uint64_t kMinProbeDatagram = 1200;

}  // namespace

Path::Limits Connection::path_limits() const {
  Pmtud::Config mtu;
  mtu.enabled = config_.mtu_discovery;
  mtu.base = config_.max_datagram_size;
  mtu.upper_bound = config_.mtu_upper_bound;
  mtu.interval = config_.mtu_interval;
  mtu.black_hole_cooldown = config_.mtu_black_hole_cooldown;
  mtu.minimum_change = config_.mtu_minimum_change;
  return Path::Limits{config_.initial_rtt, config_.initial_window, config_.max_datagram_size, config_.ecn, mtu};
}

const Path* Connection::path(PathId id) const {
  auto it = paths_.find(id);
  return it == paths_.end() || it->second->discarded() ? nullptr : it->second.get();
}

Duration Connection::validation_probe_interval() const { return pto_duration(kApp); }

Duration Connection::validation_timeout() const {
  // Three probe timeouts, and never less than three of a fresh path's (with the initial RTT).
  const Duration fresh = RttEstimator(config_.initial_rtt).pto_base();
  return 3 * std::max(pto_duration(kApp), fresh);
}

void Connection::on_path_packet(Path& path, const ConnectionId& dcid, bool largest, bool non_probing, Instant now) {
  path.last_received = now;
  if (handshake_confirmed_ && !datagram_counted_ && current_from_ == path.network().remote) {
    path.on_datagram_received(current_size_);
    datagram_counted_ = true;
  }
  // A client never follows a source address: its path may be dialled to a mapped address.
  if (side_ == Side::Client || !handshake_confirmed_ || path.abandoned()) {
    path.peer_dcid = dcid;
    return;
  }
  if (current_from_ == path.network().remote) {
    path.peer_dcid = dcid;
    return;
  }
  // A probe, or a packet overtaken by newer ones: answered, but not followed.
  if (!largest || !non_probing) return;
  // The peer moved to a new id with its new address: it migrated on purpose, so we must not send
  // there with the id we used towards the old address. A NAT rebinding keeps the id.
  const bool peer_changed_id = path.peer_dcid && !(*path.peer_dcid == dcid);
  path.peer_dcid = dcid;
  if (path.migrate_to(current_from_)) {
    path.on_datagram_received(current_size_);
    datagram_counted_ = true;
    path.start_validation(now, validation_probe_interval(), validation_timeout());
  }
  if (peer_changed_id) remote_cids_.rotate(path.id());
}

void Connection::on_path_challenge(const ChallengeData& data) {
  const Path& p = *paths_.at(current_path_);
  std::optional<std::uint64_t> allowance;
  // An address the path does not use gets at most three times what it sent us.
  if (!(current_from_ == p.network().remote)) allowance = 3 * static_cast<std::uint64_t>(current_size_);
  // Only the latest few: a peer flooding challenges does not grow our queue.
  if (responses_.size() >= 4) responses_.pop_front();
  responses_.push_back(PendingResponse{p.id(), current_from_, data, allowance});
}

void Connection::on_path_response(const ChallengeData& data, Instant) {
  for (auto& [id, p] : paths_) {
    if (p->discarded() || !p->on_response(data)) continue;
    if (id != 0 && !p->established_reported && !p->abandoned()) {
      p->established_reported = true;
      PathEvent e;
      e.kind = PathEvent::Kind::Established;
      e.path = id;
      push_event(e);
    }
    return;
  }
}

namespace {

std::optional<Instant> idle_deadline(const Path& p) {
  if (p.abandoned() || !p.idle_timeout) return std::nullopt;
  return p.last_received + *p.idle_timeout;
}

std::optional<Instant> keep_alive_deadline(const Path& p) {
  if (p.abandoned() || !p.keep_alive || !p.validated() || p.ping_pending) return std::nullopt;
  return p.last_ack_eliciting_sent + *p.keep_alive;
}

}  // namespace

void Connection::on_path_timers(Instant now) {
  std::vector<PathId> ids;
  for (const auto& [id, p] : paths_) ids.push_back(id);
  for (PathId id : ids) {
    auto it = paths_.find(id);
    if (it == paths_.end() || it->second->discarded()) continue;
    Path& p = *it->second;
    bool reverted = false;
    if (p.validation_expired(now, &reverted) && !reverted && id != 0 && !p.established_reported && !p.abandoned())
      abandon_path(p, PathAbandonReason::ValidationFailed, kPathUnstableOrPoor, now);
    if (p.abandoned()) {
      if (p.discard_at() && now >= *p.discard_at()) discard_path(id, now);
      continue;
    }
    // A path that went quiet is given up while another one is left.
    if (auto t = idle_deadline(p); t && now >= *t && open_path_count() > 1) {
      abandon_path(p, PathAbandonReason::TimedOut, kPathUnstableOrPoor, now);
      continue;
    }
    if (auto t = keep_alive_deadline(p); t && now >= *t) p.ping_pending = true;
    // Probes may be held back (a probe timeout pending, no congestion window): the search timer is
    // taken now so that it does not stay due.
    p.mtu.on_timer(now);
  }
}

std::optional<Instant> Connection::path_deadline() const {
  std::optional<Instant> best;
  auto take = [&](std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  const bool several = open_path_count() > 1;
  for (const auto& [id, p] : paths_) {
    if (p->discarded()) continue;
    // The next challenge counts only when it can go (see poll_path_response): towards an address
    // whose amplification allowance is used up, or without an id to send with, it waits for more to
    // arrive, and its past send time would only make the caller spin. Its expiry still counts.
    const bool can_challenge = state_ == ConnectionState::Established && !p->abandoned() &&
                               p->amplification_allowance() >= 64 && remote_cids_.current(id).has_value();
    take(can_challenge ? p->validation_deadline() : p->validation_expiry());
    if (p->abandoned()) take(p->discard_at());
    if (several) take(idle_deadline(*p));
    take(keep_alive_deadline(*p));
  }
  return best;
}

bool Connection::migrate(std::optional<IpAddress> local_ip, Instant now) {
  if (side_ != Side::Client || state_ != ConnectionState::Established || !handshake_confirmed_ || !peer_params_ ||
      peer_params_->disable_active_migration || primary().abandoned())
    return false;
  // Sending from a new local address with the old id would link the two addresses.
  if (!remote_cids_.rotate(0)) return false;
  Path& p = primary();
  p.rebind_local(local_ip);
  p.start_validation(now, validation_probe_interval(), validation_timeout());
  return true;
}

std::optional<Bytes> Connection::build_probe(PathId path_id, const Frame& frame, const ConnectionId& dcid,
                                             std::uint64_t budget, Instant now) {
  Space& keys = *spaces_[kApp];
  Space* s = find_app_space(path_id);
  if (!keys.tx || keys.discarded || !s) return std::nullopt;
  const std::uint64_t size = std::min(kMinProbeDatagram, budget);
  if (size < 64) return std::nullopt;
  Bytes out;
  const std::uint64_t pn = s->sent.next_pn();
  const std::size_t pn_len = packet_number_length(pn, s->sent.largest_acked());
  WireWriter w(out);
  const std::size_t pn_offset = write_short_header(w, dcid, key_phase_, false, pn & 0xffffffff, pn_len);
  encode_frame(w, frame);
  const std::size_t min_end = std::max<std::size_t>(pn_offset + kMinProtectedAfterPn - crypto::kTagSize,
                                                    static_cast<std::size_t>(size) - crypto::kTagSize);
  if (out.size() < min_end) out.resize(min_end, 0);
  seal_packet(out, 0, pn_offset, pn_len, pn, *keys.tx, path_id);
  SentPacket record;
  record.pn = pn;
  record.time_sent = now;
  record.size = out.size();
  record.ack_eliciting = true;
  record.in_flight = true;
  Path& path = *paths_.at(path_id);
  path.congestion().on_packet_sent(record.size, now);
  ++path.counters().sent_packets;
  s->sent.on_sent(std::move(record));
  return out;
}

std::optional<Transmit> Connection::poll_path_response(Instant now) {
  if (state_ != ConnectionState::Established) return std::nullopt;
  while (!responses_.empty()) {
    PendingResponse r = responses_.front();
    responses_.pop_front();
    auto it = paths_.find(r.path);
    if (it == paths_.end() || it->second->discarded() || it->second->abandoned()) continue;
    Path& p = *it->second;
    const bool on_path = r.to == p.network().remote;
    const std::uint64_t budget = r.allowance ? *r.allowance : p.amplification_allowance();
    // Towards another address than the path's we must not use the id the path uses; without a spare
    // id the probe goes unanswered.
    const auto dcid = on_path ? remote_cids_.current(p.id()) : remote_cids_.next_unused(p.id());
    if (!dcid) continue;
    auto bytes = build_probe(p.id(), PathResponseFrame{r.data}, *dcid, budget, now);
    if (!bytes) continue;
    if (on_path) p.on_datagram_sent(bytes->size());
    return Transmit{r.to, p.network().local_ip, std::move(*bytes)};
  }
  // A punch towards a client's candidate only has to open our NAT: the smallest packet will do, and
  // an address no one validated gets no more than that.
  while (!punches_.empty()) {
    const PeerAddress to = punches_.front();
    punches_.pop_front();
    const auto dcid = remote_cids_.current(0);
    if (!dcid || primary().abandoned()) break;
    if (punch_credit_ < 64) continue;
    if (auto bytes = build_probe(0, PingFrame{}, *dcid, 64, now)) {
      punch_credit_ -= bytes->size();
      return Transmit{to, std::nullopt, std::move(*bytes)};
    }
  }
  for (auto& [id, p] : paths_) {
    if (p->discarded() || p->abandoned() || !p->validating() || p->amplification_allowance() < 64) continue;
    const auto dcid = remote_cids_.current(id);
    if (!dcid) continue;
    auto challenge = p->challenge_to_send(now);
    if (!challenge) continue;
    if (auto bytes = build_probe(id, PathChallengeFrame{*challenge}, *dcid, p->amplification_allowance(), now)) {
      p->on_datagram_sent(bytes->size());
      return Transmit{p->network().remote, p->network().local_ip, std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::optional<TransmitTo> Connection::poll_transmit_into(Instant now, Bytes& out) {
  std::optional<std::pair<PathId, bool>> packets_path;
  return poll_transmit_next(now, out, packets_path);
}

std::optional<TransmitTo> Connection::poll_transmit_run(Instant now, Bytes& out, std::size_t max_datagrams,
                                                        std::size_t max_bytes, TransmitRun& run,
                                                        std::vector<DeferredSeal>* deferred) {
  struct Deferring {
    std::vector<DeferredSeal>*& slot;
    ~Deferring() { slot = nullptr; }
  } deferring{deferred_seals_};
  deferred_seals_ = deferred;
  const std::size_t base = out.size();
  std::optional<std::pair<PathId, bool>> packets_path;
  auto first = poll_transmit_next(now, out, packets_path);
  run = TransmitRun{};
  if (!first) return first;
  run.count = 1;
  run.segment = run.last = out.size() - base;
  if (!packets_path || max_datagrams <= 1) return first;
  const auto [id, data_path] = *packets_path;
  const Path& path = *paths_.at(id);
  // Later datagrams are never larger than the path's limit, so only a first one of that size can
  // lead them; nothing that would change the limit or the marking (acknowledgements, timers)
  // happens meanwhile, but both are checked before each.
  while (run.count < max_datagrams && run.segment == datagram_limit(path) &&
         out.size() - base + run.segment <= max_bytes && path.ecn.codepoint() == first->ecn) {
    const std::size_t at = out.size();
    if (!poll_packets(now, id, data_path, out)) break;
    ++run.count;
    run.last = out.size() - at;
    KESTRUNE_ASSERT(run.last <= run.segment, "a datagram of a run is no larger than the first");
    if (run.last < run.segment) break;  // a shorter one ends the run
  }
  return first;
}

std::optional<TransmitTo> Connection::poll_transmit_next(Instant now, Bytes& out,
                                                         std::optional<std::pair<PathId, bool>>& packets_path) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining) return std::nullopt;
  if (auto t = poll_path_response(now)) {
    out.insert(out.end(), t->contents.begin(), t->contents.end());
    return TransmitTo{t->destination, t->src_ip, t->ecn};
  }
  send_order(send_order_);
  // Preferred paths sort first.
  const bool any_preferred = !send_order_.empty() && preferred(*paths_.at(send_order_.front()));
  for (std::size_t i = 0; i < send_order_.size(); ++i) {
    const PathId id = send_order_[i];
    const Path& p = *paths_.at(id);
    // Data goes on the preferred paths while there are any; the others then carry only ACKs, probes
    // and pings.
    const bool data_path = !any_preferred || preferred(p);
    if (auto probe = poll_mtu_probe(now, id)) {
      out.insert(out.end(), probe->begin(), probe->end());
      return TransmitTo{p.network().remote, p.network().local_ip};
    }
    if (poll_packets(now, id, data_path, out)) {
      packets_path.emplace(id, data_path);
      return TransmitTo{p.network().remote, p.network().local_ip, datagram_ecn_};
    }
  }
  return std::nullopt;
}

std::optional<Transmit> Connection::poll_transmit_to(Instant now) {
  auto t = poll_into_spare(spare_datagram_, [&](Bytes& out) { return poll_transmit_into(now, out); });
  if (!t) return std::nullopt;
  return Transmit{t->first.destination, t->first.src_ip, std::move(t->second), t->first.ecn};
}

bool Connection::sends_observations() const {
  // We provide observations and the peer asked for them (1 or 2).
  return config_.address_discovery == AddressDiscoveryRole::Send && peer_params_ && peer_params_->address_discovery &&
         *peer_params_->address_discovery >= 1;
}

bool Connection::observation_due(const Path& p) const {
  if (!handshake_confirmed_ || !sends_observations() || p.abandoned() || p.discarded()) return false;
  // Every path gets one, and a new one when the peer's address on it changes.
  return !p.observation_sent || !(*p.observation_sent == p.network().remote);
}

tl::expected<void, TransportError> Connection::on_observed_address(const ObservedAddressFrame& f, std::uint64_t type) {
  if (config_.address_discovery != AddressDiscoveryRole::ReceiveOnly)
    return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                          "OBSERVED_ADDRESS without asking for it", type));
  Path& p = *paths_.at(current_path_);
  // Reordered reports: only a newer one counts.
  if (p.observed_sequence && f.sequence <= *p.observed_sequence) return {};
  p.observed_sequence = f.sequence;
  if (p.observed && *p.observed == f.address) return {};
  p.observed = f.address;
  PathEvent e;
  e.kind = PathEvent::Kind::ObservedAddr;
  e.path = p.id();
  e.address = f.address;
  push_event(e);
  return {};
}

std::optional<PeerAddress> Connection::observed_address(PathId id) const {
  const Path* p = path(id);
  if (!p) return std::nullopt;
  return p->observed;
}

std::optional<Bytes> Connection::poll_transmit(Instant now) {
  auto t = poll_transmit_to(now);
  if (!t) return std::nullopt;
  return std::move(t->contents);
}

}  // namespace platform::quic

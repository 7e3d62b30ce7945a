// Multipath of `Connection`: paths with their own ids, packet number spaces and connection ids,
// opened by the client and validated before they carry data; PATH_ACK, path status, abandon and
// discard, the path-id limit raised as paths go, the scheduler that picks a path for each datagram,
// and the path events.

#include <algorithm>

#include "platform/error/assert.h"
#include "platform/quic/connection.h"
#include "platform/quic/connection_space.h"

namespace platform::quic {
namespace {

constexpr std::uint64_t kApplicationAbandonPath = 0x3e;
// Connection ids we keep issued for each path other than 0.
constexpr std::uint64_t kIdsPerPath = 3;
// ACK ranges per PATH_ACK, so that several paths' acknowledgements fit one packet.
constexpr std::size_t kPathAckRanges = 8;

TransportError violation(const char* why, std::uint64_t type) {
  return transport_error(TransportErrorCode::ProtocolViolation, why, type);
}

bool unspecified(const PeerAddress& a) {
  static const IpAddress zero{};
  static const IpAddress mapped_zero = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  return a.port == 0 || a.ip == zero || a.ip == mapped_zero;
}

}  // namespace

bool Connection::multipath() const {
  return config_.max_concurrent_paths > 0 && peer_params_ && peer_params_->initial_max_path_id.has_value();
}

Connection::Space& Connection::app_space(PathId path) {
  Space* s = find_app_space(path);
  KESTRUNE_ASSERT(s != nullptr, "a path that sends or receives has a packet number space");
  return *s;
}

Connection::Space* Connection::find_app_space(PathId path) {
  if (path == 0) return spaces_[kApp].get();
  auto it = path_spaces_.find(path);
  return it == path_spaces_.end() ? nullptr : it->second.get();
}

const Connection::Space* Connection::find_app_space(PathId path) const {
  if (path == 0) return spaces_[kApp].get();
  auto it = path_spaces_.find(path);
  return it == path_spaces_.end() ? nullptr : it->second.get();
}

std::size_t Connection::open_path_count() const {
  return static_cast<std::size_t>(std::count_if(paths_.begin(), paths_.end(), [](const auto& e) {
    return !e.second->discarded() && !e.second->abandoned();
  }));
}

std::vector<PathId> Connection::open_paths() const {
  std::vector<PathId> out;
  for (const auto& [id, p] : paths_)
    if (!p->discarded() && !p->abandoned()) out.push_back(id);
  return out;
}

bool Connection::preferred(const Path& p) const {
  return p.status == PathStatus::Available && p.remote_status != PathStatus::Backup;
}

void Connection::send_order(std::vector<PathId>& out) const {
  out.clear();
  for (const auto& [id, p] : paths_) {
    if (p->discarded() || p->abandoned() || !remote_cids_.find_current(id)) continue;
    // Path 0 may send towards an unvalidated address within its allowance; other paths wait for
    // their validation (their challenges go out on their own).
    if (id != 0 && !p->validated()) continue;
    out.push_back(id);
  }
  if (out.size() < 2) return;
  // Preferred paths first, then by smoothed RTT; ties keep path id order. A handful of paths: an
  // insertion sort, stable and without the temporary buffer of a library stable sort.
  auto before = [&](PathId a, PathId b) {
    const Path& pa = *paths_.at(a);
    const Path& pb = *paths_.at(b);
    if (preferred(pa) != preferred(pb)) return preferred(pa);
    return pa.rtt().smoothed() < pb.rtt().smoothed();
  };
  for (std::size_t i = 1; i < out.size(); ++i) {
    const PathId v = out[i];
    std::size_t j = i;
    for (; j > 0 && before(v, out[j - 1]); --j) out[j] = out[j - 1];
    out[j] = v;
  }
}

bool Connection::open_path_space(PathId id, Instant now) {
  if (auto it = paths_.find(id); it != paths_.end()) return !it->second->discarded();
  // Only a server learns of paths from packets, and only for ids it gave connection ids for.
  if (!multipath() || side_ != Side::Server || state_ != ConnectionState::Established || id > local_max_path_id_ ||
      id <= highest_path_id_)
    return false;
  auto p = std::make_unique<Path>(id, NetworkPath{current_from_, std::nullopt}, false, path_limits(), now, true);
  p->idle_timeout = config_.path_idle_timeout;
  p->keep_alive = config_.path_keep_alive;
  // Until the client's address on this path is validated only three times what it sent may go there.
  p->start_validation(now, validation_probe_interval(), validation_timeout());
  paths_.emplace(id, std::move(p));
  path_spaces_.emplace(id, std::make_unique<Space>(false, kLocalMaxAckDelay));
  highest_path_id_ = id;
  return true;
}

void Connection::write_acks(WireWriter& w, SentPacket& record, std::size_t room, Instant now) {
  auto add = [&](Space& sp, PathId id) {
    if (!sp.acks.largest_received() || !(sp.acks.has_news() || sp.acks.ack_deadline())) return;
    // Path 0's are plain ACK frames, valid with and without multipath.
    AckFrame ack = sp.acks.build(now, 3, id == 0 && !multipath() ? 32 : kPathAckRanges);
    Bytes tmp;
    WireWriter tw(tmp);
    if (id == 0) encode_frame(tw, ack);
    else encode_frame(tw, PathAckFrame{id, ack});
    if (tmp.size() > room) return;
    room -= tmp.size();
    w.bytes(tmp);
    // An acknowledgement under the new keys completes the peer's key update.
    if (peer_update_pn_ && id == peer_update_path_ && ack.largest() >= *peer_update_pn_) peer_update_pn_.reset();
    record.items.push_back(SentAck{ack.largest(), id});
    sp.acks.on_ack_sent();
  };
  add(*spaces_[kApp], 0);
  for (auto& [id, sp] : path_spaces_) add(*sp, id);
}

tl::expected<void, TransportError> Connection::on_multipath_frame(const ParsedFrame& parsed, const ConnectionId& dcid,
                                                                  Instant now) {
  const std::uint64_t type = parsed.type;
  if (!multipath()) return tl::unexpected(violation("multipath frame without multipath", type));
  auto beyond = [&](std::uint32_t id) { return id > local_max_path_id_; };
  // A path id that was used and is gone: frames about it are ignored.
  auto closed = [&](std::uint32_t id) {
    auto it = paths_.find(id);
    if (it != paths_.end()) return it->second->discarded() || it->second->abandoned();
    return id != 0 && id <= highest_path_id_;
  };
  tl::expected<void, TransportError> res;
  std::visit(
      [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, PathAckFrame>) {
          if (beyond(f.path_id)) {
            res = tl::unexpected(violation("PATH_ACK beyond the path id limit", type));
          } else if (auto it = paths_.find(f.path_id); it != paths_.end() && !it->second->discarded()) {
            res = on_ack(kApp, f.path_id, f.ack, now);
          }
        } else if constexpr (std::is_same_v<F, PathAbandonFrame>) {
          if (beyond(f.path_id)) {
            res = tl::unexpected(violation("PATH_ABANDON beyond the path id limit", type));
            return;
          }
          auto it = paths_.find(f.path_id);
          if (it == paths_.end()) {
            // Abandoned before it was used (a client's probe that never got through): the id is
            // spent all the same, and like a discarded path it makes room for another.
            highest_path_id_ = std::max(highest_path_id_, f.path_id);
            if (side_ == Side::Client) next_path_id_ = std::max(next_path_id_, f.path_id + 1);
            (void)retire_path_id(f.path_id);
            return;
          }
          Path& p = *it->second;
          if (!p.discarded() && !p.abandoned()) abandon_path(p, PathAbandonReason::RemoteAbandoned, 0, now);
          if (open_path_count() == 0)
            res = tl::unexpected(transport_error(TransportErrorCode::NoError, "last path abandoned", type));
        } else if constexpr (std::is_same_v<F, PathStatusFrame>) {
          if (beyond(f.path_id)) {
            res = tl::unexpected(violation("PATH_STATUS beyond the path id limit", type));
            return;
          }
          auto it = paths_.find(f.path_id);
          if (it == paths_.end() || it->second->discarded()) return;
          Path& p = *it->second;
          // Frames may arrive out of order on different paths: only a newer one counts.
          if (p.remote_status_sequence && f.sequence <= *p.remote_status_sequence) return;
          p.remote_status_sequence = f.sequence;
          p.remote_status = f.available ? PathStatus::Available : PathStatus::Backup;
          PathEvent e;
          e.kind = PathEvent::Kind::RemoteStatus;
          e.path = f.path_id;
          e.status = *p.remote_status;
          push_event(e);
        } else if constexpr (std::is_same_v<F, PathNewConnectionIdFrame>) {
          if (beyond(f.path_id)) {
            res = tl::unexpected(violation("PATH_NEW_CONNECTION_ID beyond the path id limit", type));
          } else if (!closed(f.path_id)) {
            if (auto rr = remote_cids_.on_new(f.path_id, f.id.sequence, f.id.retire_prior_to, f.id.cid,
                                              f.id.reset_token);
                !rr)
              res = tl::unexpected(rr.error());
          }
        } else if constexpr (std::is_same_v<F, PathRetireConnectionIdFrame>) {
          if (beyond(f.path_id)) {
            res = tl::unexpected(violation("PATH_RETIRE_CONNECTION_ID beyond the path id limit", type));
          } else if (!closed(f.path_id)) {
            auto rr = local_cids_.retire(f.path_id, f.sequence, dcid);
            if (!rr) res = tl::unexpected(rr.error());
            else if (*rr) retired_local_.push_back(**rr);
          }
        } else if constexpr (std::is_same_v<F, MaxPathIdFrame>) {
          if (f.maximum < peer_params_->initial_max_path_id.value_or(0))
            res = tl::unexpected(violation("MAX_PATH_ID below initial_max_path_id", type));
          else
            peer_max_path_id_ = std::max(peer_max_path_id_, f.maximum);
        } else if constexpr (std::is_same_v<F, PathsBlockedFrame>) {
          if (f.maximum > local_max_path_id_) res = tl::unexpected(violation("PATHS_BLOCKED beyond our limit", type));
        } else if constexpr (std::is_same_v<F, PathCidsBlockedFrame>) {
          if (beyond(f.path_id)) res = tl::unexpected(violation("PATH_CIDS_BLOCKED beyond the path id limit", type));
        }
      },
      parsed.frame);
  return res;
}

tl::expected<PathId, OpenPathError> Connection::open_path(const NetworkPath& network, PathStatus status, Instant now) {
  return open_path_except(network, status, now, std::nullopt);
}

tl::expected<PathId, OpenPathError> Connection::open_path_except(const NetworkPath& network, PathStatus status,
                                                                 Instant now, std::optional<PathId> except) {
  if (side_ != Side::Client) return tl::unexpected(OpenPathError::ServerMayNotOpen);
  if (!multipath() || state_ != ConnectionState::Established)
    return tl::unexpected(OpenPathError::MultipathNotNegotiated);
  // Established but not yet confirmed: the peer's ids for further paths cannot have come yet.
  if (!handshake_confirmed_) return tl::unexpected(OpenPathError::ConnectionIdsExhausted);
  if (unspecified(network.remote)) return tl::unexpected(OpenPathError::InvalidRemote);
  for (const auto& [id, p] : paths_)
    if (!p->discarded() && !p->abandoned() && id != except && p->network() == network) return id;
  const PathId id = next_path_id_;
  if (id > peer_max_path_id_ || id > local_max_path_id_) {
    if (id > peer_max_path_id_) control_.push_back(encode_frame(PathsBlockedFrame{peer_max_path_id_}));
    return tl::unexpected(OpenPathError::PathIdLimitReached);
  }
  if (!remote_cids_.current(id) || local_cids_.active(id) == 0) return tl::unexpected(OpenPathError::ConnectionIdsExhausted);
  auto p = std::make_unique<Path>(id, network, false, path_limits(), now, false);
  p->idle_timeout = config_.path_idle_timeout;
  p->keep_alive = config_.path_keep_alive;
  p->status = status;
  if (status == PathStatus::Backup)
    control_.push_back(encode_frame(PathStatusFrame{false, id, ++p->status_sequence}));
  p->start_validation(now, validation_probe_interval(), validation_timeout());
  paths_.emplace(id, std::move(p));
  path_spaces_.emplace(id, std::make_unique<Space>(false, kLocalMaxAckDelay));
  next_path_id_ = id + 1;
  highest_path_id_ = std::max(highest_path_id_, id);
  return id;
}

tl::expected<void, ClosePathError> Connection::close_path(PathId id, Instant now) {
  if (!multipath()) return tl::unexpected(ClosePathError::NotNegotiated);
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second->discarded() || it->second->abandoned())
    return tl::unexpected(ClosePathError::AlreadyClosed);
  if (open_path_count() <= 1) return tl::unexpected(ClosePathError::LastOpenPath);
  abandon_path(*it->second, PathAbandonReason::ApplicationClosed, kApplicationAbandonPath, now);
  return {};
}

tl::expected<PathStatus, PathError> Connection::set_path_status(PathId id, PathStatus status) {
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second->discarded() || it->second->abandoned())
    return tl::unexpected(PathError::Closed);
  Path& p = *it->second;
  const PathStatus previous = p.status;
  if (previous != status) {
    p.status = status;
    if (multipath())
      control_.push_back(encode_frame(PathStatusFrame{status == PathStatus::Available, id, ++p.status_sequence}));
  }
  return previous;
}

tl::expected<std::optional<Duration>, PathError> Connection::set_path_max_idle_timeout(PathId id,
                                                                                       std::optional<Duration> timeout) {
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second->discarded() || it->second->abandoned())
    return tl::unexpected(PathError::Closed);
  return std::exchange(it->second->idle_timeout, timeout);
}

tl::expected<void, PathError> Connection::ping_path(PathId id) {
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second->discarded() || it->second->abandoned())
    return tl::unexpected(PathError::Closed);
  it->second->ping_pending = true;
  return {};
}

std::optional<PathStats> Connection::path_stats(PathId id) const {
  const Path* p = path(id);
  if (!p) return std::nullopt;
  return p->stats();
}

std::vector<std::pair<PathId, PathStats>> Connection::all_path_stats() const {
  std::vector<std::pair<PathId, PathStats>> out;
  for (const auto& [id, p] : paths_)
    if (!p->discarded()) out.emplace_back(id, p->stats());
  return out;
}

void Connection::handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay, Instant now) {
  if (state_ != ConnectionState::Established) return;
  for (PathId id : open_paths()) {
    Path& p = *paths_.at(id);
    if (may_stay(p.known_network())) continue;
    if (!multipath()) {
      p.ping_pending = true;
      continue;
    }
    // A fresh path to the same remote first, so the old one is never the last. Its local address is
    // the socket's choice: the old one is what the change may have taken away.
    if (side_ == Side::Client) (void)open_path_except(NetworkPath{p.network().remote, std::nullopt}, p.status, now, id);
    if (open_path_count() > 1) abandon_path(p, PathAbandonReason::UnusableAfterNetworkChange, kPathUnstableOrPoor, now);
    else p.ping_pending = true;
  }
}

void Connection::abandon_path(Path& p, PathAbandonReason reason, std::uint64_t code, Instant now) {
  if (p.abandoned() || p.discarded()) return;
  const PathId id = p.id();
  // Late packets of the peer are still acknowledged for three probe timeouts.
  p.abandon(reason, now + 3 * pto_duration(kApp));
  if (multipath()) control_.push_back(encode_frame(PathAbandonFrame{id, code}));
  // The peer's ids for the path are retired at once: nothing is sent on it any more, and a stateless
  // reset with one of their tokens must not end the connection.
  remote_cids_.drop_path(id);
  responses_.erase(std::remove_if(responses_.begin(), responses_.end(),
                                  [&](const PendingResponse& r) { return r.path == id; }),
                   responses_.end());
  // What is in flight on it will not be acknowledged by way of it: send it again elsewhere now.
  if (Space* s = find_app_space(id)) {
    auto lost = s->sent.discard_all();
    on_lost(kApp, id, lost, now);
    s->probe = 0;
  }
  PathEvent e;
  e.kind = PathEvent::Kind::Abandoned;
  e.path = id;
  e.reason = reason;
  push_event(e);
}

void Connection::discard_path(PathId id, Instant) {
  auto it = paths_.find(id);
  if (it == paths_.end() || it->second->discarded()) return;
  PathEvent e;
  e.kind = PathEvent::Kind::Discarded;
  e.path = id;
  e.stats = it->second->stats();
  it->second->discard();
  if (id != 0) {
    path_spaces_.erase(id);
    paths_.erase(it);
  }
  (void)retire_path_id(id);
  push_event(e);
}

bool Connection::retire_path_id(PathId id) {
  if (!retired_path_ids_.insert(id)) return false;
  for (const ConnectionId& cid : local_cids_.drop_path(id)) retired_local_.push_back(cid);
  // Path ids are never reused: let the peer use one more, so the number of paths at once holds.
  if (multipath() && local_max_path_id_ < 0xffffffffu) {
    ++local_max_path_id_;
    control_.push_back(encode_frame(MaxPathIdFrame{local_max_path_id_}));
  }
  return true;
}

void Connection::push_event(PathEvent event) {
  if (events_.size() == kPathEventCapacity) {
    events_.pop_front();
    ++events_missed_;
  }
  events_.push_back(event);
}

std::optional<PathEvent> Connection::poll_path_event() {
  if (events_missed_ > 0) {
    PathEvent lag;
    lag.kind = PathEvent::Kind::Lagged;
    lag.missed = std::exchange(events_missed_, 0);
    return lag;
  }
  if (events_.empty()) return std::nullopt;
  PathEvent e = events_.front();
  events_.pop_front();
  return e;
}

std::vector<std::pair<PathId, std::size_t>> Connection::path_connection_ids_wanted() const {
  std::vector<std::pair<PathId, std::size_t>> out;
  if (!multipath() || state_ != ConnectionState::Established || !peer_params_) return out;
  // Asked after every datagram, and nearly always nothing is wanted: that answer holds until
  // something it depends on changes (the id limits, the paths and their states, our ids).
  PathIdsInputs inputs{local_cids_.changes(), local_max_path_id_, peer_max_path_id_, highest_path_id_,
                       peer_params_->active_connection_id_limit, paths_.size(), 0};
  for (const auto& [id, p] : paths_) {
    // A mixed sum: different sets of paths and states practically never meet.
    std::uint64_t x = std::uint64_t{id} * 4 + (p->discarded() ? 2 : p->abandoned() ? 1 : 0) + 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    inputs.paths_digest += x ^ (x >> 31);
  }
  if (nothing_wanted_for_ && *nothing_wanted_for_ == inputs) return out;
  const std::uint64_t target = std::min<std::uint64_t>(peer_params_->active_connection_id_limit, kIdsPerPath);
  const PathId upto = std::min(local_max_path_id_, peer_max_path_id_);
  // Asked after every datagram: the paths and the id counts are walked alongside the path ids
  // (both maps are ordered) instead of looked up for each id.
  const auto& counts = local_cids_.active_by_path();
  auto path_it = paths_.upper_bound(0);
  auto count_it = counts.upper_bound(0);
  for (PathId id = 1; id <= upto && id != 0; ++id) {
    while (path_it != paths_.end() && path_it->first < id) ++path_it;
    while (count_it != counts.end() && count_it->first < id) ++count_it;
    const bool known = path_it != paths_.end() && path_it->first == id;
    const bool open = known && !path_it->second->discarded() && !path_it->second->abandoned();
    const bool unused = !known && id > highest_path_id_;
    if (!open && !unused) continue;
    const std::size_t active = count_it != counts.end() && count_it->first == id ? count_it->second : 0;
    if (active < target) out.emplace_back(id, static_cast<std::size_t>(target - active));
  }
  if (out.empty()) nothing_wanted_for_ = inputs;
  return out;
}

void Connection::issue_path_connection_id(PathId path, const ConnectionId& cid, const StatelessResetToken& token) {
  const IssuedConnectionId id = local_cids_.issue(path, cid, token);
  control_.push_back(encode_frame(PathNewConnectionIdFrame{path, NewConnectionIdFrame{id.sequence, 0, cid, token}}));
}

}  // namespace platform::quic

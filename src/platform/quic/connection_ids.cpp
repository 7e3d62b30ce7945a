/*
 * Keeps both sets of connection ids: those handed to the peer, looked up by id, and those received
 * from it, looked up by path and sequence. Issuing numbers the local ids per path, and retiring
 * checks against that counter, which tells a repeated retirement from one for an id never issued.
 * On the remote side, new frames and rotation feed one queue of retirements that the caller
 * drains, while a set per path holds them until acknowledged. Public methods that change the
 * remote ids forget the cached lookup first, because it points into the map.
 */
#include "platform/quic/connection_ids.h"

#include <algorithm>

#include "platform/quic/frame.h"

namespace platform::quic {

IssuedConnectionId LocalConnectionIds::issue(PathId path, const ConnectionId& cid, const StatelessResetToken& token) {
  ++changes_;
  // A path seen for the first time gets a counter of 0 from operator[], so its ids start at
  // sequence 0.
  IssuedConnectionId id{path, next_sequence_[path]++, cid, token};
  auto [it, fresh] = by_cid_.insert_or_assign(cid, id);
  (void)it;
  if (fresh) ++active_[path];
  return id;
}

tl::expected<std::optional<ConnectionId>, TransportError> LocalConnectionIds::retire(PathId path,
                                                                                     std::uint64_t sequence,
                                                                                     const ConnectionId& packet_dcid) {
  // The counter is one past the last sequence issued: after 0, 1 and 2 it is 3, so retiring 3 is
  // an error. A path that never had an id has no counter and fails too.
  auto next = next_sequence_.find(path);
  if (next == next_sequence_.end() || sequence >= next->second)
    return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                          "retirement of a connection id never issued",
                                          frame_type::kRetireConnectionId));
  for (auto it = by_cid_.begin(); it != by_cid_.end(); ++it) {
    if (it->second.path != path || it->second.sequence != sequence) continue;
    if (it->first == packet_dcid)
      return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                            "retirement of the connection id the packet was sent to",
                                            frame_type::kRetireConnectionId));
    // Copied first, because the erase destroys the key.
    ConnectionId cid = it->first;
    by_cid_.erase(it);
    --active_[path];
    ++changes_;
    return std::optional<ConnectionId>(cid);
  }
  // Issued once but no longer held, for example after a retransmitted retirement or drop_path:
  // nothing to unregister, and no error.
  return std::optional<ConnectionId>{};
}

std::optional<PathId> LocalConnectionIds::path_of(const ConnectionId& cid) const {
  auto it = by_cid_.find(cid);
  if (it == by_cid_.end()) return std::nullopt;
  return it->second.path;
}

std::size_t LocalConnectionIds::active(PathId path) const {
  auto it = active_.find(path);
  return it == active_.end() ? 0 : it->second;
}

// The path's sequence counter stays, so a late retirement of one of these ids still gets an empty
// answer from retire instead of a protocol error.
std::vector<ConnectionId> LocalConnectionIds::drop_path(PathId path) {
  std::vector<ConnectionId> out;
  ++changes_;
  active_.erase(path);
  for (auto it = by_cid_.begin(); it != by_cid_.end();) {
    if (it->second.path == path) {
      out.push_back(it->first);
      it = by_cid_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<ConnectionId> LocalConnectionIds::all() const {
  std::vector<ConnectionId> out;
  for (const auto& [cid, id] : by_cid_) out.push_back(cid);
  return out;
}

void RemoteConnectionIds::set_initial(const ConnectionId& cid) {
  forget_cached();
  PathIds& p = paths_[0];
  // Sequence 0 is also the default in_use, so this id is current at once. Calling again replaces
  // the id but leaves its token.
  p.ids[0].cid = cid;
}

void RemoteConnectionIds::set_initial_reset_token(const StatelessResetToken& token) {
  forget_cached();
  ++token_changes_;
  auto& ids = paths_[0].ids;
  if (auto it = ids.find(0); it != ids.end()) it->second.token = token;
}

// Records the retirement twice: in the queue to send, and in the set that on_new bounds. Removing
// the entry from p.ids is left to the caller.
void RemoteConnectionIds::retire(PathId path, PathIds& p, std::uint64_t sequence) {
  retirements_.emplace_back(path, sequence);
  p.unacked.insert(sequence);
}

void RemoteConnectionIds::retire_below(PathId path, PathIds& p, std::uint64_t bound) {
  for (auto it = p.ids.begin(); it != p.ids.end() && it->first < bound;) {
    retire(path, p, it->first);
    it = p.ids.erase(it);
  }
  // With ids 0 to 3, in_use 0 and a bound of 2, the loop retires 0 and 1, and sending moves on to
  // 2.
  if (p.in_use < bound && !p.ids.empty()) p.in_use = p.ids.begin()->first;
}

tl::expected<void, TransportError> RemoteConnectionIds::on_new(PathId path, std::uint64_t sequence,
                                                               std::uint64_t retire_prior_to, const ConnectionId& cid,
                                                               const StatelessResetToken& token) {
  forget_cached();
  ++token_changes_;
  PathIds& p = paths_[path];
  if (auto it = p.ids.find(sequence); it != p.ids.end()) {
    // The first id may not have its token yet; then any token is accepted and stored below.
    if (!(it->second.cid == cid) || (it->second.token && *it->second.token != token))
      return tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                            "connection id sequence reused for another id",
                                            frame_type::kNewConnectionId));
    it->second.token = token;
    return {};  // a retransmission
  }
  if (sequence < p.retire_prior_to) {
    // Already retired by an earlier frame: retire this one at once.
    retire(path, p, sequence);
  } else {
    // Added before older ids are retired, so that retire_below can move in_use to this one if no
    // other is left.
    p.ids.emplace(sequence, Entry{cid, token});
    // The bound only rises; a delayed frame with a lower value retires nothing.
    if (retire_prior_to > p.retire_prior_to) {
      p.retire_prior_to = retire_prior_to;
      retire_below(path, p, retire_prior_to);
    }
  }
  // Every retirement is sent again until acknowledged: a peer that keeps asking for them without
  // acknowledging any must not make that list grow without end.
  if (p.unacked.size() > 2 * limit_)
    return tl::unexpected(transport_error(TransportErrorCode::ConnectionIdLimitError,
                                          "too many connection id retirements unacknowledged",
                                          frame_type::kNewConnectionId));
  // Counted after the retirements, so an id may replace another at the limit: with a limit of 2
  // and ids 0 and 1, sequence 2 with a bound of 1 leaves 1 and 2.
  if (p.ids.size() > limit_)
    return tl::unexpected(transport_error(TransportErrorCode::ConnectionIdLimitError,
                                          "more connection ids than active_connection_id_limit",
                                          frame_type::kNewConnectionId));
  return {};
}

std::optional<ConnectionId> RemoteConnectionIds::current(PathId path) const {
  const ConnectionId* id = find_current(path);
  if (!id) return std::nullopt;
  return *id;
}

const ConnectionId* RemoteConnectionIds::find_current(PathId path) const {
  if (cached_.valid && cached_.path == path) return cached_.id;
  const ConnectionId* found = nullptr;
  if (auto it = paths_.find(path); it != paths_.end()) {
    auto id = it->second.ids.find(it->second.in_use);
    if (id != it->second.ids.end()) found = &id->second.cid;
  }
  // A null answer is cached too, so valid, not the pointer, tells whether there is an answer.
  cached_.valid = true;
  cached_.path = path;
  cached_.id = found;
  return found;
}

std::optional<ConnectionId> RemoteConnectionIds::next_unused(PathId path) const {
  auto it = paths_.find(path);
  if (it == paths_.end()) return std::nullopt;
  // The next higher sequence held, not in_use + 1, since sequences can arrive out of order and
  // leave gaps.
  auto next = it->second.ids.upper_bound(it->second.in_use);
  if (next == it->second.ids.end()) return std::nullopt;
  return next->second.cid;
}

bool RemoteConnectionIds::rotate(PathId path) {
  forget_cached();
  auto it = paths_.find(path);
  if (it == paths_.end()) return false;
  PathIds& p = it->second;
  auto next = p.ids.upper_bound(p.in_use);
  if (next == p.ids.end()) return false;
  // Saved because in_use moves on before the old id is erased and its retirement queued.
  const std::uint64_t old = p.in_use;
  ++token_changes_;
  p.in_use = next->first;
  p.ids.erase(old);
  retire(path, p, old);
  return true;
}

void RemoteConnectionIds::drop_path(PathId path) {
  forget_cached();
  ++token_changes_;
  paths_.erase(path);
  // The unacknowledged set went with the path's record, but the queue is shared by all paths and
  // has to be filtered.
  retirements_.erase(std::remove_if(retirements_.begin(), retirements_.end(),
                                    [&](const auto& r) { return r.first == path; }),
                     retirements_.end());
}

std::vector<std::pair<PathId, std::uint64_t>> RemoteConnectionIds::take_retirements() {
  // Only the queue is emptied; the sequences taken stay in unacked and still count towards the
  // limit.
  return std::exchange(retirements_, {});
}

void RemoteConnectionIds::on_retirement_acked(PathId path, std::uint64_t sequence) {
  // A late acknowledgement for a dropped path must not create it again, hence find and not
  // operator[].
  if (auto it = paths_.find(path); it != paths_.end()) it->second.unacked.erase(sequence);
}

std::size_t RemoteConnectionIds::unacked_retirements(PathId path) const {
  auto it = paths_.find(path);
  return it == paths_.end() ? 0 : it->second.unacked.size();
}

bool RemoteConnectionIds::is_reset_token(const StatelessResetToken& token) const {
  for (const auto& [path, p] : paths_)
    for (const auto& [seq, e] : p.ids)
      if (e.token && *e.token == token) return true;
  return false;
}

std::vector<StatelessResetToken> RemoteConnectionIds::reset_tokens() const {
  std::vector<StatelessResetToken> out;
  for (const auto& [path, p] : paths_)
    for (const auto& [seq, e] : p.ids)
      if (e.token) out.push_back(*e.token);
  return out;
}

void RemoteConnectionIds::clear() {
  forget_cached();
  // Counts on instead of starting over, so an owner comparing the count notices that the tokens
  // are gone.
  ++token_changes_;
  paths_.clear();
  retirements_.clear();
}

}  // namespace platform::quic

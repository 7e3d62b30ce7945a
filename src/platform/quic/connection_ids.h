#pragma once
// The connection ids of one connection, in both directions, grouped by path id.
//
// Every connection id belongs to a path id (0 for the initial path; multipath gives further paths
// their own ids and their own sequence-number space, starting at 0). A single-path connection uses
// path 0 only, with NEW_CONNECTION_ID / RETIRE_CONNECTION_ID.
//
// `LocalConnectionIds` are the ids we issued: the endpoint routes incoming packets by them, so the
// caller registers and unregisters each id with its endpoint as this class reports them.
// `RemoteConnectionIds` are the ids the peer issued for us to send with, with their stateless reset
// tokens, bounded by our active_connection_id_limit. The retirements we owe the peer are bounded too:
// per path, at most twice that limit may wait for acknowledgement; a peer that pushes more (new ids
// with a rising Retire Prior To while withholding ACKs) is a CONNECTION_ID_LIMIT_ERROR.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/connection_id.h"
#include "platform/quic/transport_error.h"

namespace platform::quic {

using PathId = std::uint32_t;

struct IssuedConnectionId {
  PathId path = 0;
  std::uint64_t sequence = 0;
  ConnectionId cid;
  StatelessResetToken reset_token{};
};

class LocalConnectionIds {
 public:
  // Records a new id for `path` with the next sequence number of that path; returns what the
  // NEW_CONNECTION_ID frame must carry. The handshake's id is issued first, as sequence 0.
  IssuedConnectionId issue(PathId path, const ConnectionId& cid, const StatelessResetToken& token);
  // The peer retired `sequence` of `path` in a packet sent to `packet_dcid`. Returns the retired id
  // (to unregister), nullopt when it was already retired. Errors: PROTOCOL_VIOLATION for a sequence
  // never issued or for retiring the id the packet itself was sent to.
  tl::expected<std::optional<ConnectionId>, TransportError> retire(PathId path, std::uint64_t sequence,
                                                                   const ConnectionId& packet_dcid);
  // The path an incoming packet's destination id belongs to; nullopt when it is not one of ours.
  std::optional<PathId> path_of(const ConnectionId& cid) const;
  std::size_t active(PathId path) const;
  // The same for every path that ever had an id, ascending (for walking all paths at once).
  const std::map<PathId, std::size_t>& active_by_path() const noexcept { return active_; }
  // Grows with every change of the ids (issue, retire, drop_path).
  std::uint64_t changes() const noexcept { return changes_; }
  std::vector<ConnectionId> all() const;
  // Forgets every id of `path` (the path was discarded); returns them, to unregister.
  std::vector<ConnectionId> drop_path(PathId path);

 private:
  std::map<ConnectionId, IssuedConnectionId> by_cid_;
  std::map<PathId, std::uint64_t> next_sequence_;
  std::map<PathId, std::size_t> active_;  // ids in by_cid_ per path (asked after every datagram)
  std::uint64_t changes_ = 0;
};

class RemoteConnectionIds {
 public:
  // `limit`: the active_connection_id_limit we announced.
  explicit RemoteConnectionIds(std::uint64_t limit) : limit_(limit) {}

  // The id the peer chose in its first packets (sequence 0 of path 0), and its reset token once the
  // transport parameters carry it.
  void set_initial(const ConnectionId& cid);
  void set_initial_reset_token(const StatelessResetToken& token);

  // A NEW_CONNECTION_ID or PATH_NEW_CONNECTION_ID. Errors: PROTOCOL_VIOLATION when a sequence is
  // reused for a different id or token; CONNECTION_ID_LIMIT_ERROR when more than `limit` ids would be
  // active on the path (the limit holds per path), or when it leaves more than twice `limit`
  // retirements of the path unacknowledged.
  tl::expected<void, TransportError> on_new(PathId path, std::uint64_t sequence, std::uint64_t retire_prior_to,
                                            const ConnectionId& cid, const StatelessResetToken& token);

  // The id to send with on `path`; nullopt when the path has none left.
  std::optional<ConnectionId> current(PathId path) const;
  // The same without a copy: null when the path has none left; valid until the ids change.
  const ConnectionId* find_current(PathId path) const;
  // Moves `path` to a fresh id (migration), retiring the current one. Returns false when no unused
  // id is available.
  bool rotate(PathId path);
  // The id `rotate` would move to, without moving (for answering a probe from a new address).
  std::optional<ConnectionId> next_unused(PathId path) const;
  // Treats every id of `path` as retired without telling the peer (the path was abandoned).
  void drop_path(PathId path);
  // RETIRE_CONNECTION_ID frames owed to the peer, as (path, sequence); taken once. Each counts as
  // unacknowledged until `on_retirement_acked`.
  std::vector<std::pair<PathId, std::uint64_t>> take_retirements();
  // The peer acknowledged a packet with our retirement of `sequence` on `path`.
  void on_retirement_acked(PathId path, std::uint64_t sequence);
  // Retirements of `path` not acknowledged yet (queued, in flight, or to be sent again).
  std::size_t unacked_retirements(PathId path) const;
  // Whether `token` is the reset token of any id the peer gave us (a stateless reset).
  bool is_reset_token(const StatelessResetToken& token) const;
  // The reset tokens of the ids the peer gave us that are still active, and a count that grows
  // whenever that set may have changed (an owner keeping a table of them compares it).
  std::vector<StatelessResetToken> reset_tokens() const;
  std::uint64_t reset_token_changes() const noexcept { return token_changes_; }
  // Forgets every id (a client that learned the server's real first id, or followed a Retry).
  void clear();

 private:
  struct Entry {
    ConnectionId cid;
    std::optional<StatelessResetToken> token;
  };
  struct PathIds {
    std::map<std::uint64_t, Entry> ids;  // active (not retired)
    std::uint64_t retire_prior_to = 0;
    std::uint64_t in_use = 0;            // sequence currently sent with
    std::set<std::uint64_t> unacked;     // retired by us, the peer has not acknowledged it yet
  };
  void retire(PathId path, PathIds& p, std::uint64_t sequence);
  void retire_below(PathId path, PathIds& p, std::uint64_t bound);

  std::uint64_t limit_;
  std::map<PathId, PathIds> paths_;
  std::vector<std::pair<PathId, std::uint64_t>> retirements_;
  std::uint64_t token_changes_ = 0;
  // The last answer of find_current, asked for every packet sent; every change of the ids forgets
  // it, and so does a copy (its pointer is into this object's map).
  struct Cached {
    bool valid = false;
    PathId path = 0;
    const ConnectionId* id = nullptr;
    Cached() = default;
    Cached(const Cached&) noexcept {}
    Cached& operator=(const Cached&) noexcept {
      valid = false;
      return *this;
    }
  };
  mutable Cached cached_;
  void forget_cached() noexcept { cached_.valid = false; }
};

}  // namespace platform::quic

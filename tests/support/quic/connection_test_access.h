#pragma once
// Test-only access to a connection's internals, so tests can make one misbehave or act as a later
// feature would. Header-only: every test binary that includes it sees the same definition.

#include "platform/quic/connection.h"

namespace platform::quic {

struct ConnectionTestAccess {
  // A copy of the current 1-RTT send keys. Only right for the first generation: a copy is built from
  // the secret, and the header protection key must stay that of the first one.
  static crypto::PacketProtector send_keys(Connection& c) {
    const auto& tx = c.app_send_keys();
    return crypto::PacketProtector::from_secret(tx.suite(), tx.secret());
  }
  static void set_send_keys(Connection& c, crypto::PacketProtector keys, bool phase) {
    c.replace_app_send_keys(std::move(keys), phase);
  }
  // Moves to the peer's next connection id, retiring the current one (as a migration would).
  static bool rotate_remote_id(Connection& c) { return c.remote_cids_.rotate(0); }
  // Queues a datagram without the checks `send_datagram` makes.
  static void force_datagram(Connection& c, Bytes d) { c.datagram_tx_.push(std::move(d)); }
  // The transport parameters the peer announced, as decoded from its handshake.
  static const std::optional<TransportParameters>& peer_params(const Connection& c) { return c.peer_params_; }
  // How many stream records the connection holds.
  static std::size_t stream_records(const Connection& c) { return c.streams_.size(); }
  // Queues any frame for the next 1-RTT packet, as if the connection had decided to send it.
  static void queue_frame(Connection& c, const Frame& f) {
    Bytes b;
    WireWriter w(b);
    encode_frame(w, f);
    c.control_.push_back(std::move(b));
  }
  // Queues bytes as they are for the next 1-RTT packet, as if they were one encoded frame (a fuzzer
  // playing a peer that sends anything).
  static void queue_raw(Connection& c, Bytes encoded) { c.control_.push_back(std::move(encoded)); }
  // Issues `cid` for path 0 and announces it asking the peer to retire every earlier id (a server
  // that rotates its ids); returns its sequence number.
  static std::uint64_t issue_retiring_earlier(Connection& c, const ConnectionId& cid, const StatelessResetToken& token) {
    const IssuedConnectionId id = c.local_cids_.issue(0, cid, token);
    queue_frame(c, NewConnectionIdFrame{id.sequence, id.sequence, cid, token});
    return id.sequence;
  }
  // Retirements of the peer's ids on path 0 that the peer has not acknowledged yet.
  static std::size_t unacked_retirements(const Connection& c) { return c.remote_cids_.unacked_retirements(0); }
};

}  // namespace platform::quic

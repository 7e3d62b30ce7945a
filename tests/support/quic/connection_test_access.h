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
};

}  // namespace platform::quic

#pragma once
// Two sans-I/O endpoints, a client and a server, joined by a `SimNetwork` on a virtual clock.
//
// The client may own several local addresses (for migration and multipath): a transmit leaves from
// the address whose IP is its source IP (or from the primary one), and datagrams addressed to any of
// them reach it. Moving the client (`client_moves_to`) drops what is still addressed to the old
// address. The server listens on one address.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/quic/endpoint.h"
#include "support/quic/sim_network.h"

namespace platform::quic::testing {

PeerAddress peer_of(SimAddress a);
SimAddress sim_of(const PeerAddress& p);
// A reproducible random source for an endpoint.
Endpoint::RandomSource seeded_random(std::uint64_t seed);
// A device TLS context whose secret key is 32 bytes of `fill`.
std::shared_ptr<const crypto::TlsContext> test_tls_context(std::uint8_t fill);

class EndpointPair {
 public:
  explicit EndpointPair(std::uint64_t seed, ConnectionConfig client_config = {}, ConnectionConfig server_config = {});

  // Dials the server and runs until both sides are established; false if that does not happen.
  bool connect();

  // One event: sends everything due, delivers what arrives next, fires due timers. False when
  // nothing is left to happen before `limit`.
  bool step(Instant limit);
  bool run_until(const std::function<bool()>& done, Duration limit = std::chrono::seconds(60));
  // Runs for `d` of virtual time.
  void run_for(Duration d);

  // The client's primary address becomes `a`; the old one stops existing.
  void client_moves_to(SimAddress a);
  void add_client_address(SimAddress a) { client_addrs.push_back(a); }

  Connection& client_conn() { return *client.connection(client_handle); }
  Connection& server_conn() { return *server.connection(server_handle); }
  bool alive() { return client.connection(client_handle) && server.connection(server_handle); }

  SimNetwork net;
  Instant now{};
  Endpoint client;
  Endpoint server;
  std::vector<SimAddress> client_addrs{SimAddress{0x0a000001, 5000}};
  SimAddress server_addr{0x0a000002, 443};
  ConnectionHandle client_handle = 0;
  ConnectionHandle server_handle = 0;
  // Datagrams the server sent, by destination (for checks on amplification and probing).
  std::function<void(const SimDatagram&)> on_server_send;
  std::function<void(const SimDatagram&)> on_server_receive;
};

// Sends `data` on a new bidirectional client stream and returns what the server read of it.
Bytes transfer(EndpointPair& p, const Bytes& data, Duration limit = std::chrono::seconds(60));
Bytes pattern(std::size_t n);

}  // namespace platform::quic::testing

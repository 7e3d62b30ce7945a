#pragma once
// A QUIC endpoint, sans-I/O: owns the connections that share one datagram socket and routes each
// received datagram to its connection by destination connection id — never by source address, since
// a client's path may be dialled to a mapped address while the replies arrive from the real one.
//
// Datagrams in (`receive` with their source), datagrams out (`poll_transmit` with their destination),
// one deadline (`next_deadline` / `on_timeout`). As a server it creates a connection for a client
// Initial of at least 1200 bytes and answers long headers of unknown versions with version
// negotiation. A short-header packet for an id it does not know is answered with a stateless reset,
// always smaller than the packet that caused it (so two endpoints cannot loop). Each connection
// gets the further connection ids it wants from here, with reset tokens derived from the endpoint's
// reset key; ids its peer retired stop routing. Not yet: Retry and NEW_TOKEN.
//
// Not thread-safe; one owner drives it.

#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/quic/connection.h"
#include "platform/quic/crypto/reset_key.h"
#include "platform/quic/peer_address.h"

namespace platform::quic {

struct EndpointTransmit {
  PeerAddress destination;
  Bytes contents;
  std::optional<IpAddress> src_ip;  // none: the socket chooses
};

using ConnectionHandle = std::uint64_t;

class Endpoint {
 public:
  // Fills its argument with random bytes (connection ids); tests pass a seeded one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // `reset_key` derives the stateless reset tokens of our connection ids; an endpoint that restarts
  // with the same key can reset its old connections' peers. None: a fresh key.
  explicit Endpoint(ConnectionConfig config, RandomSource random = {},
                    std::shared_ptr<const crypto::ResetKey> reset_key = nullptr);
  ~Endpoint();

  // Accept incoming connections with this configuration (none: the endpoint is a client only).
  void set_server_config(std::optional<crypto::TlsServerConfig> tls);

  // Starts a client connection to `remote`. The handle stays valid until the connection is closed and
  // reaped by `on_timeout`/`receive`.
  ConnectionHandle connect(const crypto::TlsClientConfig& tls, std::string_view server_name, PeerAddress remote,
                           Instant now);

  void receive(PeerAddress from, std::span<std::uint8_t> datagram, Instant now);
  std::optional<EndpointTransmit> poll_transmit(Instant now);
  std::optional<Instant> next_deadline() const;
  void on_timeout(Instant now);

  // The next connection a client opened to us, if any.
  std::optional<ConnectionHandle> accept();
  // Null once the connection was closed and reaped.
  Connection* connection(ConnectionHandle h);
  std::size_t connection_count() const noexcept { return connections_.size(); }

 private:
  struct Entry {
    std::unique_ptr<Connection> connection;
  };
  ConnectionId new_cid();
  // Brings the routing table up to date with the connection's ids: unroutes the ones its peer
  // retired and issues the new ones it wants.
  void sync_ids(ConnectionHandle h);
  void reap();

  ConnectionConfig config_;
  RandomSource random_;
  std::optional<crypto::TlsServerConfig> server_tls_;
  std::map<ConnectionHandle, Entry> connections_;
  std::unordered_map<ConnectionId, ConnectionHandle, ConnectionIdHash> routes_;
  std::deque<ConnectionHandle> incoming_;
  std::shared_ptr<const crypto::ResetKey> reset_key_;
  std::deque<EndpointTransmit> stateless_;  // version negotiation answers and stateless resets
  ConnectionHandle next_handle_ = 1;
  std::size_t poll_cursor_ = 0;
};

}  // namespace platform::quic

#pragma once
// The datagram socket a QUIC endpoint runs over, as the endpoint's driver sees it.
//
// The driver never opens sockets itself: its owner hands it one `DatagramSocket` (the UDP one of
// udp_datagram_socket.h, or an adapter that routes datagrams over other transports). Addresses are
// always IPv6: IPv4 peers appear as ::ffff:a.b.c.d.
//
// Receiving is poll-shaped: `try_recv` never waits; after it reported WouldBlock the driver asks
// `notify_readable` for one wake-up. Sending goes through senders (several may exist, each used by
// one task at a time): a send never waits; what cannot go out at once is dropped and still reported
// as sent (QUIC recovers it as a loss); only a closed socket fails.

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/async/executor.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/quic/endpoint.h"
#include "platform/udp/udp_socket.h"

namespace platform::quic::driver {

using udp::RecvMeta;
using udp::Transmit;

class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // Sends `transmit` (at most `max_transmit_segments()` segments). Errors: only when the socket is
  // closed for good.
  virtual error::Result<void, error::IoError> send(const Transmit& transmit) = 0;
  virtual std::size_t max_transmit_segments() const = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Receives one buffer of datagrams (`meta.stride` bytes each, the last may be shorter) without
  // waiting. A `len` of 0 carries nothing and means "try again" (the driver calls again at once).
  // Errors: WouldBlock when nothing waits; InvalidData when a datagram was lost for not fitting;
  // NetworkDown when the socket gave up for good (every transport kept failing): the driver ends
  // the endpoint at that error at once. Anything else counts as a failure of the socket; 64 in a
  // row end the endpoint too.
  virtual error::Result<RecvMeta, error::IoError> try_recv(std::span<std::uint8_t> buffer) = 0;
  // Runs `wake` once, on `ex`, when a receive may succeed (spurious calls are allowed). Call it
  // before draining with `try_recv`, so a datagram that arrives in between is not missed. A request
  // still pending is kept (and the new `wake` used). Called from the driver's task only.
  virtual void notify_readable(const async::Executor& ex, std::function<void()> wake) = 0;
  // Drops any pending request and everything tied to the executor it was made on (the driver's task
  // calls it when it ends, also when its runtime shuts down under it).
  virtual void stop_notifications() = 0;

  virtual std::unique_ptr<DatagramSender> create_sender() = 0;
  // Always IPv6 (IPv4 in the ::ffff: form).
  virtual error::Result<udp::Endpoint, error::IoError> local_addr() const = 0;
  virtual std::size_t max_receive_segments() const = 0;
  virtual bool may_fragment() const = 0;
  // Whether a transmit to `remote` (either form) can leave this socket; a connect to a remote it
  // cannot reach is refused. Default: every IPv4 remote, and IPv6 ones once `local_addr` is a real
  // IPv6 address (an IPv4-only socket reports the ::ffff: form). A socket that routes some IPv6
  // addresses over other means says so here.
  virtual bool reaches(const udp::Endpoint& remote) const {
    if (udp::from_ipv6_form(remote).address().is_v4()) return true;
    auto local = local_addr();
    return !local || !local->address().is_v6() || !local->address().to_v6().is_v4_mapped();
  }
};

// The core's view of a UDP peer, and back. `to_peer_address` takes either form.
PeerAddress to_peer_address(const udp::Endpoint& ep);
udp::Endpoint to_udp_endpoint(const PeerAddress& peer);

}  // namespace platform::quic::driver

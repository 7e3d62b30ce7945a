#pragma once
// Runs a sans-I/O QUIC endpoint on a real UDP socket with the system clock, one turn at a time: the
// interop tool's own small driver (single-threaded, poll-based), so the tool exercises the protocol
// core and nothing else.
//
// A turn sends what the endpoint has to send (consecutive datagrams of one size to one peer go out as
// one segmented send), waits until a datagram arrives, the endpoint's deadline passes or `max_wait`
// ends, feeds the datagrams that arrived and fires the endpoint's timers.

#include <chrono>
#include <deque>
#include <memory>

#include "platform/quic/endpoint.h"
#include "platform/udp/udp_socket.h"

namespace quic_interop {

platform::quic::PeerAddress to_peer(const platform::udp::Endpoint& ep);
platform::udp::Endpoint to_udp(const platform::quic::PeerAddress& peer);

class UdpLoop {
 public:
  UdpLoop(platform::quic::Endpoint& endpoint, std::unique_ptr<platform::udp::UdpSocket> socket);

  // Fails only when the socket does (a send or receive error other than a full buffer).
  platform::error::Result<void, platform::error::IoError> turn(std::chrono::milliseconds max_wait);

  static platform::quic::Instant now() { return std::chrono::steady_clock::now(); }
  platform::udp::UdpSocket& socket() { return *socket_; }

 private:
  platform::error::Result<bool, platform::error::IoError> flush();  // true when everything went out

  platform::quic::Endpoint& endpoint_;
  std::unique_ptr<platform::udp::UdpSocket> socket_;
  std::deque<platform::quic::EndpointTransmit> pending_;
  platform::quic::Bytes batch_;
  platform::quic::Bytes recv_buffer_;
};

}  // namespace quic_interop

#pragma once
// The QUIC datagram adapter: `Transport`, the datagram socket the QUIC endpoint runs over, and its
// `Sender`s. QUIC never sees a device's real address: it names peers by plain IP addresses (IPv4 as
// ::ffff:a.b.c.d) or by mapped addresses, and the adapter turns each transmit into a send on the
// right transport (or hands it to the device's remote-state actor) and each received datagram's
// source back into the address QUIC knows.
//
// Receiving (`try_recv`, with `notify_readable` arming every transport first): the transports are
// polled in an order that alternates per call (odd calls: IP, relay, custom; even calls: custom and
// relay from last to first, then IP), and the first that delivers wins. A transport's error is
// logged (DEBUG "recv error: ") and passed over. A call in which every transport failed counts: the
// first seven in a row give "try again" (a `len` of 0), the eighth and every one after it fail with
// NetworkDown "All transports failed to receive" (WARN "All transports failed to receive. QUIC
// endpoint will be shutdown."), on which the driver ends the endpoint. Any call with a transport
// that did not fail restarts the count. Relay and custom sources come out as their mapped addresses
// on port 12345. After the socket closed: WouldBlock, and no wake-up comes.
//
// Sending (`Sender::send`) never waits and never fails but on a closed socket (NotConnected
// "connection closed"): what cannot go out at once is dropped, logged and reported as sent.
//
// Threads: the driver's task calls try_recv / notify_readable / stop_notifications; every Sender is
// used by one task at a time, several senders at once.

#include <memory>
#include <span>
#include <string>

#include "corvane/socket/socket.h"
#include "corvane/socket/transports/transports.h"
#include "platform/quic/driver/datagram_socket.h"

namespace corvane::socket {

class Sender final : public platform::quic::driver::DatagramSender {
 public:
  Sender(std::shared_ptr<Socket> sock, transports::TransportsSender sender)
      : sock_(std::move(sock)), sender_(std::move(sender)) {}

  platform::error::Result<void, platform::error::IoError> send(const platform::udp::Transmit& transmit) override;
  std::size_t max_transmit_segments() const override { return sender_.max_transmit_segments(); }

  // "Sender { sock: Socket { .. }, sender: TransportsSender { .. } }".
  std::string debug() const;

 private:
  std::shared_ptr<Socket> sock_;
  transports::TransportsSender sender_;
};

class Transport final : public platform::quic::driver::DatagramSocket {
 public:
  Transport(std::shared_ptr<Socket> sock, transports::Transports transports)
      : sock_(std::move(sock)), transports_(std::move(transports)) {}
  ~Transport() override;

  platform::error::Result<platform::udp::RecvMeta, platform::error::IoError> try_recv(std::span<std::uint8_t> buffer) override;
  void notify_readable(const platform::async::Executor& ex, std::function<void()> wake) override;
  void stop_notifications() override;

  std::unique_ptr<platform::quic::driver::DatagramSender> create_sender() override;
  // The first IPv6 local address; else the first (IPv4) one as ::ffff:a.b.c.d; else, with a relay
  // or custom transport, fd15:70a:510b:0:ffff:ffff:ffff:ffff port 12345; else Other "no valid
  // address available".
  platform::error::Result<platform::udp::Endpoint, platform::error::IoError> local_addr() const override;
  // The largest receive segment count of the IP sockets; 1 without one.
  std::size_t max_receive_segments() const override;
  // Whether some IP socket may fragment.
  bool may_fragment() const override;
  // Mapped addresses (a device, a relay path, a custom address) always: the adapter routes them
  // whatever the IP sockets' families. A plain IPv6 address only with an IPv6 transport; a plain
  // IPv4 address always.
  bool reaches(const platform::udp::Endpoint& remote) const override;

  const std::shared_ptr<Socket>& sock() const noexcept { return sock_; }
  const transports::Transports& transports() const noexcept { return transports_; }

  // "Transport { sock: .., transports: Transports { .. } }".
  std::string debug() const;

 private:
  std::shared_ptr<Socket> sock_;
  transports::Transports transports_;
};

}  // namespace corvane::socket

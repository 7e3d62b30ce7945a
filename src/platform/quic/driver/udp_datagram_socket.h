#pragma once
// A `DatagramSocket` over one or two UDP sockets: an IPv6-only socket, an IPv4 socket, or both side by
// side. IPv4 peers are presented in the ::ffff:a.b.c.d form; a transmit goes out on the socket of its
// destination's family. Segmentation offload (GSO/GRO) is used as far as every socket allows.

#include <memory>
#include <vector>

#include "platform/quic/driver/datagram_socket.h"
#include "platform/udp/readiness_watch.h"

namespace platform::quic::driver {

class UdpDatagramSocket final : public DatagramSocket {
 public:
  // Takes one or two bound sockets (at most one per family). Errors: InvalidInput for none, more
  // than two, or two of the same family.
  static error::Result<std::unique_ptr<UdpDatagramSocket>, error::IoError> create(
      std::vector<std::unique_ptr<udp::UdpSocket>> sockets);
  // Binds the given addresses (each IPv4 or IPv6; port 0 picks one) and wraps them.
  static error::Result<std::unique_ptr<UdpDatagramSocket>, error::IoError> bind(
      std::vector<udp::Endpoint> addresses);
  ~UdpDatagramSocket() override;

  error::Result<RecvMeta, error::IoError> try_recv(std::span<std::uint8_t> buffer) override;
  void notify_readable(const async::Executor& ex, std::function<void()> wake) override;
  void stop_notifications() override;
  std::unique_ptr<DatagramSender> create_sender() override;
  // The IPv6 socket's address when there is one, else the IPv4 socket's in the ::ffff: form.
  error::Result<udp::Endpoint, error::IoError> local_addr() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;

  // The IPv4 socket's address in plain form (tests dialling 127.0.0.1), if there is one.
  std::optional<udp::Endpoint> ipv4_addr() const;
  std::optional<udp::Endpoint> ipv6_addr() const;

 private:
  explicit UdpDatagramSocket(std::vector<std::shared_ptr<udp::UdpSocket>> sockets);

  std::vector<std::shared_ptr<udp::UdpSocket>> sockets_;
  std::vector<std::shared_ptr<udp::ReadinessWatch>> watches_;
  std::size_t next_ = 0;  // round robin between the sockets
};

}  // namespace platform::quic::driver

#pragma once
// `IpSender`: the sending half of one IP transport inside a `TransportsSender`: a copy of the
// transport's configuration, a handle on its UDP socket and the socket's metrics.

#include <memory>
#include <optional>
#include <string>

#include "corvane/socket/metrics.h"
#include "corvane/socket/transports/ip/ip_transport_config.h"
#include "corvane/socket/transports/transport_io.h"
#include "platform/udp/readiness_watch.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket::transports::ip {

class IpSender {
 public:
  IpSender(IpTransportConfig config, std::shared_ptr<platform::udp::UdpSocket> sender, std::shared_ptr<Metrics> metrics)
      : config_(std::move(config)), sender_(std::move(sender)), metrics_(std::move(metrics)) {}
  // A copy shares the socket and the metrics, not a pending write wait.
  IpSender(const IpSender& o) : IpSender(o.config_, o.sender_, o.metrics_) {}
  IpSender& operator=(const IpSender& o) {
    config_ = o.config_;
    sender_ = o.sender_;
    metrics_ = o.metrics_;
    writable_.reset();
    return *this;
  }
  IpSender(IpSender&&) noexcept = default;
  IpSender& operator=(IpSender&&) noexcept = default;
  ~IpSender();

  const IpTransportConfig& config() const noexcept { return config_; }

  // Whether this sender takes a send to `dst` from `src`. With a source IP: it must be of the
  // sender's family and the sender bound to exactly it or to the family's unspecified address.
  // Without: `dst` must be of the sender's family and inside the configured network, or (IPv6) a
  // link-local address whose scope id is the configured one. IPv4 in ::ffff: form counts as IPv4.
  bool is_valid_send_addr(const std::optional<platform::udp::IpAddress>& src, const platform::udp::Endpoint& dst) const;

  // Sends without waiting. Pending when the socket buffer is full (then `waker`, when given, runs
  // once the socket is writable); errors from the UDP layer. A successful send adds the contents
  // length to send_ipv4 (IPv4 destination) or send_ipv6.
  PollSend poll_send(const Waker* waker, const platform::udp::Endpoint& dst,
                     const std::optional<platform::udp::IpAddress>& src, const Transmit& transmit);

  // "IpSender { config: V4 { .. }, sender: UdpSocket { .. }, metrics: Metrics { .. } }".
  std::string debug() const;

 private:
  IpTransportConfig config_;
  std::shared_ptr<platform::udp::UdpSocket> sender_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<platform::udp::ReadinessWatch> writable_;  // made on the first pending send with a waker
};

}  // namespace corvane::socket::transports::ip

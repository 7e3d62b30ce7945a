#pragma once
// `IpTransport`: one bound UDP socket of the socket, with its configuration, the watchable address
// it is actually bound to, and the socket's metrics. `IpTransports`: the IP transports of both
// families, each list ordered by prefix length (longest first), with at most one default per family.
//
// Rebinding (after a major network change) keeps the same objects: the UDP layer swaps the
// operating-system socket under the handle, and the watch follows the new address.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane/socket/metrics.h"
#include "corvane/socket/transports/ip/ip_transport_config.h"
#include "corvane/socket/transports/transport_io.h"
#include "platform/async/watchable.h"
#include "platform/udp/readiness_watch.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket::transports::ip {

class IpTransport {
 public:
  // `local` is the socket's bound address (as the UDP layer reads it).
  IpTransport(IpTransportConfig config, std::shared_ptr<platform::udp::UdpSocket> socket,
              const platform::udp::Endpoint& local, std::shared_ptr<Metrics> metrics);

  const IpTransportConfig& config() const noexcept { return config_; }
  const std::shared_ptr<platform::udp::UdpSocket>& socket() const noexcept { return socket_; }
  // The address the socket is bound to now (set at bind, updated by rebind).
  const platform::async::Watchable<platform::udp::Endpoint>& local_addr() const noexcept { return local_addr_; }
  const std::shared_ptr<Metrics>& metrics() const noexcept { return metrics_; }

  // One datagram buffer (GRO may fill it with several). The source comes in IPv6 form (IPv4 as
  // ::ffff:a.b.c.d, flow label and scope id 0 for those); `info.remote` gets the canonical form.
  // Pending when nothing waits; errors as the UDP layer reports them, except a datagram lost for not
  // fitting, which is ready with nothing.
  PollRecv try_recv(std::span<std::uint8_t> buffer, RecvMeta& meta, RecvInfo& info);
  void notify_readable(const Waker& waker);
  void stop_notifications();

  // "IpTransport { config: V4 { .. }, socket: UdpSocket { .. }, local_addr: .., metrics: Metrics { .. } }".
  std::string debug() const;

 private:
  IpTransportConfig config_;
  std::shared_ptr<platform::udp::UdpSocket> socket_;
  platform::async::Watchable<platform::udp::Endpoint> local_addr_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<platform::udp::ReadinessWatch> readiness_;
};

struct IpTransports {
  std::vector<std::unique_ptr<IpTransport>> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<std::unique_ptr<IpTransport>> v6;
  std::optional<std::size_t> default_v6_index;

  std::string debug() const;
};

// What rebinding needs of one IP transport.
using RebindHandle = std::pair<std::shared_ptr<platform::udp::UdpSocket>, platform::async::Watchable<platform::udp::Endpoint>>;

// Rebinds every socket in order (the UDP layer keeps address and port when it can), stores a
// changed address in its watch (an equal one wakes nobody), logs TRACE "rebound from {} to {}" and,
// for a failure, WARN "failed to rebind <error>"; goes on after a failure and returns the last error.
platform::error::Result<void, platform::error::IoError> rebind_ip_transports(const std::vector<RebindHandle>& handles);

}  // namespace corvane::socket::transports::ip

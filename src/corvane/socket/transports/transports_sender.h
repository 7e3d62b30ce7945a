#pragma once
// `TransportsSender`: the socket's sender over all its transports, and its dispatch
// `poll_send(path, transmit)`, through which every outgoing datagram goes, whatever its path: the
// QUIC send path for plain IP, relay and custom destinations, and the remote-state actors for the
// path they chose for a device.
//
// Dispatch by the path's kind:
// - Ip (remote D, local L): D in ::ffff:a.b.c.d form is taken as the IPv4 address it stands for (an
//   IPv6 socket is IPv6-only and could never send it). The first sender of D's family whose
//   `is_valid_send_addr(L, D)` holds sends, and its result is the result (also when pending);
//   without one, the family's default sender when it is marked default and of L's family (D's
//   without L).
// - Relay (url, id): the relay senders in order; a pending one passes to the next; the first that
//   completes decides; all pending: pending.
// - Custom (remote, local): every custom sender in order whose `is_valid_send_addr` takes the
//   remote; a pending one passes to the next; the first that completes decides.
// - Nothing took it (no sender of the family, no relay sender, only pending custom senders ...):
//   TRACE "no valid transport available" and done: the datagram is dropped and counts as sent.
//
// Runs inside an INFO span "poll_send" {network_path, len} (built only when that level is on).
// Pending leaves `waker` (when given) registered with the sender that was pending. One task uses a
// sender at a time; copies (`clone`) are independent and hold fresh relay and custom handles.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/socket/transports/custom_transport.h"
#include "corvane/socket/transports/ip/ip_sender.h"
#include "corvane/socket/transports/network_path.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane/socket/transports/transport_io.h"

namespace corvane::socket::transports {

struct IpTransportsSender {
  std::vector<ip::IpSender> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<ip::IpSender> v6;
  std::optional<std::size_t> default_v6_index;

  std::string debug() const;
};

class TransportsSender {
 public:
  TransportsSender() = default;
  TransportsSender(IpTransportsSender ip, std::vector<std::unique_ptr<RelaySender>> relay,
                   std::vector<std::unique_ptr<CustomSender>> custom, std::size_t max_transmit_segments)
      : ip_(std::move(ip)), relay_(std::move(relay)), custom_(std::move(custom)), max_transmit_segments_(max_transmit_segments) {}
  TransportsSender(TransportsSender&&) noexcept = default;
  TransportsSender& operator=(TransportsSender&&) noexcept = default;

  // A copy with fresh relay and custom handles.
  TransportsSender clone() const;

  PollSend poll_send(const Waker* waker, const NetworkPath& path, const Transmit& transmit);

  const IpTransportsSender& ip() const noexcept { return ip_; }
  std::size_t max_transmit_segments() const noexcept { return max_transmit_segments_; }

  // "TransportsSender { ip: IpTransportsSender { .. }, relay: [..], custom: [..], max_transmit_segments: N }".
  std::string debug() const;

 private:
  // Nullopt when no IP sender takes the path.
  std::optional<PollSend> send_ip(const Waker* waker, const NetworkPath::Ip& path, const Transmit& transmit);

  IpTransportsSender ip_;
  std::vector<std::unique_ptr<RelaySender>> relay_;
  std::vector<std::unique_ptr<CustomSender>> custom_;
  std::size_t max_transmit_segments_ = 1;
};

}  // namespace corvane::socket::transports

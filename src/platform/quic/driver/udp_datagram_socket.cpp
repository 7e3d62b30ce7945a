/*
 * Presents one or two UDP sockets as a single datagram socket that speaks IPv6-form addresses.
 * Receiving polls the sockets in turn and reports WouldBlock only when none of them has anything;
 * notify_readable() then arms a watch on each socket with the same callback. Sending goes through
 * a separate UdpSender, which shares ownership of the sockets and picks one by the destination's
 * family. Limits that differ between the sockets are merged into one figure that suits both.
 */
#include "platform/quic/driver/udp_datagram_socket.h"

#include <mutex>
#include <optional>


#include "platform/log/log.h"

namespace platform::quic::driver {
namespace {

using error::IoError;
using error::IoKind;
using error::Result;

constexpr const char* kUdpDatagramSocketTarget = "platform::quic::driver";

class UdpSender final : public DatagramSender {
 public:
  explicit UdpSender(std::vector<std::shared_ptr<udp::UdpSocket>> sockets) : sockets_(std::move(sockets)) {}

  Result<void, IoError> send(const Transmit& t) override {
    const bool v4 = udp::from_ipv6_form(t.destination).address().is_v4();
    for (const auto& s : sockets_) {
      // Skips the socket of the other family: an IPv4 destination needs is_ipv6() false, an IPv6
      // one needs it true.
      if (s->is_ipv6() == v4) continue;
      auto r = s->try_send(t);
      // Sends never wait: a full buffer or an unreachable peer drops the datagram, which QUIC
      // recovers from as a loss.
      if (!r && r.error().kind() != IoKind::WouldBlock)
        KESTRUNE_DEBUG(kUdpDatagramSocketTarget, "datagram dropped", {"error", r.error().message()});
      return {};
    }
    KESTRUNE_DEBUG(kUdpDatagramSocketTarget, "no socket for the destination's address family");
    return {};
  }
  std::size_t max_transmit_segments() const override {
    // The smallest limit is taken because the figure must hold whichever socket send() picks.
    std::size_t n = udp::UdpSocket::kMaxSegments;
    for (const auto& s : sockets_) n = std::min(n, s->max_transmit_segments());
    return n;
  }

 private:
  std::vector<std::shared_ptr<udp::UdpSocket>> sockets_;
};

}  // namespace

UdpDatagramSocket::UdpDatagramSocket(std::vector<std::shared_ptr<udp::UdpSocket>> sockets)
    : sockets_(std::move(sockets)) {
  // One watch per socket at the same index; notify_readable() pairs them by that index.
  for (std::size_t i = 0; i < sockets_.size(); ++i) watches_.push_back(std::make_shared<udp::ReadinessWatch>());
}

UdpDatagramSocket::~UdpDatagramSocket() { stop_notifications(); }

void UdpDatagramSocket::stop_notifications() {
  for (auto& w : watches_) w->release();
}

Result<std::unique_ptr<UdpDatagramSocket>, IoError> UdpDatagramSocket::create(
    std::vector<std::unique_ptr<udp::UdpSocket>> sockets) {
  if (sockets.empty() || sockets.size() > 2 ||
      (sockets.size() == 2 && sockets[0]->is_ipv6() == sockets[1]->is_ipv6()))
    return tl::unexpected(IoError(IoKind::InvalidInput, "one IPv6 socket, one IPv4 socket, or one of each"));
  std::vector<std::shared_ptr<udp::UdpSocket>> shared;
  // Shared from here on, because each sender holds the sockets too and may outlive this object.
  for (auto& s : sockets) shared.push_back(std::move(s));
  return std::unique_ptr<UdpDatagramSocket>(new UdpDatagramSocket(std::move(shared)));
}

Result<std::unique_ptr<UdpDatagramSocket>, IoError> UdpDatagramSocket::bind(std::vector<udp::Endpoint> addresses) {
  std::vector<std::unique_ptr<udp::UdpSocket>> sockets;
  for (const auto& a : addresses) {
    auto s = udp::UdpSocket::bind(a);
    // One failed bind fails the whole call, and the sockets bound before it are released with the
    // vector.
    if (!s) return tl::unexpected(s.error());
    sockets.push_back(std::move(*s));
  }
  return create(std::move(sockets));
}

Result<RecvMeta, IoError> UdpDatagramSocket::try_recv(std::span<std::uint8_t> buffer) {
  const std::size_t n = sockets_.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = (next_ + i) % n;
    auto r = sockets_[at]->try_recv(buffer);
    if (r || r.error().kind() != IoKind::WouldBlock) {
      // The next call starts after the socket that answered, so a busy one cannot starve the
      // other. With two sockets, a datagram from socket 0 sets next_ to 1. A real error moves the
      // turn on as well, while WouldBlock does not.
      next_ = (at + 1) % n;
      return r;
    }
  }
  return tl::unexpected(IoError(IoKind::WouldBlock, "no datagram waiting"));
}

void UdpDatagramSocket::notify_readable(const async::Executor& ex, std::function<void()> wake) {
  for (std::size_t i = 0; i < sockets_.size(); ++i) watches_[i]->arm(ex, sockets_[i]->native_handle(), wake);
}

std::unique_ptr<DatagramSender> UdpDatagramSocket::create_sender() { return std::make_unique<UdpSender>(sockets_); }

Result<udp::Endpoint, IoError> UdpDatagramSocket::local_addr() const {
  std::optional<udp::Endpoint> v4;
  for (const auto& s : sockets_) {
    auto a = s->local_addr();
    if (!a) return tl::unexpected(a.error());
    // The IPv6 address wins whatever the order of the sockets; an IPv4 one found earlier is only
    // kept as the fallback.
    if (s->is_ipv6()) return *a;
    v4 = udp::to_ipv6_form(*a);
  }
  if (v4) return *v4;
  return tl::unexpected(IoError(IoKind::Other, "no valid address available"));
}

// A failed address lookup looks the same to the caller as having no IPv4 socket: both give
// nullopt.
std::optional<udp::Endpoint> UdpDatagramSocket::ipv4_addr() const {
  for (const auto& s : sockets_)
    if (!s->is_ipv6())
      if (auto a = s->local_addr()) return *a;
  return std::nullopt;
}

std::optional<udp::Endpoint> UdpDatagramSocket::ipv6_addr() const {
  for (const auto& s : sockets_)
    if (s->is_ipv6())
      if (auto a = s->local_addr()) return *a;
  return std::nullopt;
}

std::size_t UdpDatagramSocket::max_receive_segments() const {
  // The largest value, unlike the sender's smallest, since a received run may come from either
  // socket.
  std::size_t n = 1;
  for (const auto& s : sockets_) n = std::max(n, s->max_receive_segments());
  return n;
}

bool UdpDatagramSocket::may_fragment() const {
  for (const auto& s : sockets_)
    if (s->may_fragment()) return true;
  return false;
}

PeerAddress to_peer_address(const udp::Endpoint& ep) {
  const udp::Endpoint v6 = udp::to_ipv6_form(ep);
  PeerAddress p;
  p.ip = v6.address().to_v6().to_bytes();
  p.port = v6.port();
  return p;
}

// The result stays in IPv6 form even for an IPv4 peer; UdpSender::send() converts it back to tell
// the family.
udp::Endpoint to_udp_endpoint(const PeerAddress& peer) {
  return udp::Endpoint(boost::asio::ip::address_v6(peer.ip), peer.port);
}

}  // namespace platform::quic::driver

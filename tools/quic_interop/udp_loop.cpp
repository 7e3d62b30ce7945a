#include "udp_loop.h"

#include <poll.h>

#include <cerrno>

#include <algorithm>

namespace quic_interop {
namespace {

// Errors a datagram socket reports for an earlier datagram or an unreachable peer: QUIC sees them as
// loss, so they must not end the loop.
bool is_transient(const platform::error::IoError& e) {
  const int err = e.os_error();
  return e.kind() == platform::error::IoKind::Interrupted || err == ECONNREFUSED || err == EHOSTUNREACH ||
         err == ENETUNREACH || err == EMSGSIZE;
}

}  // namespace

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Result;

platform::quic::PeerAddress to_peer(const platform::udp::Endpoint& ep) {
  const auto v6 = platform::udp::to_ipv6_form(ep);
  platform::quic::PeerAddress p;
  p.ip = v6.address().to_v6().to_bytes();
  p.port = v6.port();
  return p;
}

platform::udp::Endpoint to_udp(const platform::quic::PeerAddress& peer) {
  return platform::udp::from_ipv6_form(
      platform::udp::Endpoint(boost::asio::ip::address_v6(peer.ip), peer.port));
}

UdpLoop::UdpLoop(platform::quic::Endpoint& endpoint, std::unique_ptr<platform::udp::UdpSocket> socket)
    : endpoint_(endpoint), socket_(std::move(socket)) {
  recv_buffer_.resize(platform::udp::UdpSocket::kMaxSegments * 2048);
}

Result<bool, IoError> UdpLoop::flush() {
  const auto now = UdpLoop::now();
  for (;;) {
    while (pending_.size() < 256) {
      auto t = endpoint_.poll_transmit(now);
      if (!t) break;
      pending_.push_back(std::move(*t));
    }
    if (pending_.empty()) return true;
    // One segmented send: datagrams of the first one's size to its peer; the last may be shorter.
    const auto& first = pending_.front();
    const std::size_t size = first.contents.size();
    std::size_t n = 1;
    const std::size_t max = socket_->max_transmit_segments();
    while (n < pending_.size() && n < max && pending_[n].destination == first.destination &&
           pending_[n].contents.size() <= size && pending_[n - 1].contents.size() == size)
      ++n;
    batch_.clear();
    for (std::size_t i = 0; i < n; ++i)
      batch_.insert(batch_.end(), pending_[i].contents.begin(), pending_[i].contents.end());
    platform::udp::Transmit t;
    t.destination = to_udp(first.destination);
    t.contents = batch_;
    if (n > 1) t.segment_size = static_cast<std::uint16_t>(size);
    auto sent = socket_->try_send(t);
    if (!sent) {
      if (sent.error().kind() == IoKind::WouldBlock) return false;
      if (!is_transient(sent.error())) return tl::unexpected(sent.error());
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

Result<void, IoError> UdpLoop::turn(std::chrono::milliseconds max_wait) {
  auto flushed = flush();
  if (!flushed) return tl::unexpected(flushed.error());
  auto now = UdpLoop::now();
  // Wait with the deadline's own precision: pacing gaps are microseconds, and rounding them up to a
  // millisecond would throttle the sender.
  platform::quic::Duration wait = max_wait;
  if (auto deadline = endpoint_.next_deadline())
    wait = std::clamp<platform::quic::Duration>(*deadline - now, platform::quic::Duration::zero(), max_wait);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  pollfd fd{socket_->native_handle(), static_cast<short>(POLLIN | (*flushed ? 0 : POLLOUT)), 0};
  ::ppoll(&fd, 1, &ts, nullptr);
  // Read what is waiting, bounded so sending and timers get their turn under a flood.
  for (int i = 0; i < 64; ++i) {
    auto meta = socket_->try_recv(recv_buffer_);
    if (!meta) {
      if (meta.error().kind() == IoKind::WouldBlock) break;
      if (meta.error().kind() == IoKind::InvalidData || is_transient(meta.error())) continue;
      return tl::unexpected(meta.error());
    }
    if (meta->len == 0) continue;
    const auto from = to_peer(meta->source);
    const std::size_t stride = meta->stride == 0 ? meta->len : meta->stride;
    now = UdpLoop::now();
    for (std::size_t off = 0; off < meta->len; off += stride) {
      const std::size_t n = std::min(stride, meta->len - off);
      endpoint_.receive(from, std::span<std::uint8_t>(recv_buffer_.data() + off, n), now);
    }
  }
  now = UdpLoop::now();
  if (auto deadline = endpoint_.next_deadline(); deadline && *deadline <= now) endpoint_.on_timeout(now);
  return {};
}

}  // namespace quic_interop

/*
 * Decides whether one IP transport suits a given source and destination, and sends through its UDP
 * socket without waiting. Both steps first reduce IPv4 in IPv6 form to plain IPv4, so family
 * checks and counters see the real family. `poll_send` does not repeat the address check.
 */
#include "corvane/socket/transports/ip/ip_sender.h"

#include "platform/text/debug_text.h"

namespace corvane::socket::transports::ip {

namespace udp = platform::udp;
using platform::error::IoKind;

bool IpSender::is_valid_send_addr(const std::optional<udp::IpAddress>& src, const udp::Endpoint& dst) const {
  if (src) {
    const udp::IpAddress s = udp::from_ipv6_form(*src);
    if (s.is_v4() != config_.is_ipv4()) return false;
    if (config_.is_unspecified()) return true;
    if (const auto* v4 = config_.as_v4()) return v4->ip_net.addr == s.to_v4();
    // Comparing the bytes leaves scope ids out of the match.
    return config_.as_v6()->ip_net.addr.to_bytes() == s.to_v6().to_bytes();
  }
  const udp::IpAddress d = udp::from_ipv6_form(dst.address());
  if (d.is_v4() != config_.is_ipv4()) return false;
  if (const auto* v4 = config_.as_v4()) return v4->ip_net.contains(d.to_v4());
  const auto& v6 = *config_.as_v6();
  const auto a = d.to_v6();
  if (v6.ip_net.contains(a)) return true;
  return a.is_link_local() && a.scope_id() == v6.scope_id;
}

IpSender::~IpSender() {
  // Ends a write wait that is still armed; the watch exists only if a send was once pending with a
  // waker.
  if (writable_) writable_->release();
}

PollSend IpSender::poll_send(const Waker* waker, const udp::Endpoint& dst, const std::optional<udp::IpAddress>& src,
                             const Transmit& transmit) {
  // A copy, because the path's addresses replace those of the caller's transmit, whose destination
  // may be a mapped address.
  Transmit t = transmit;
  t.destination = udp::from_ipv6_form(dst);
  t.src_ip = src;
  auto r = sender_->try_send(t);
  if (!r) {
    if (r.error().kind() == IoKind::WouldBlock) {
      // Without a waker nothing is armed, and the caller has to treat pending as final or try
      // again itself.
      if (waker) {
        if (!writable_) writable_ = std::make_shared<udp::ReadinessWatch>();
        writable_->arm(waker->executor, sender_->native_handle(), waker->wake, udp::ReadinessWatch::Wait::Write);
      }
      return std::nullopt;
    }
    return PollSend(tl::unexpected(std::move(r.error())));
  }
  (t.destination.address().is_v4() ? metrics_->send_ipv4 : metrics_->send_ipv6).inc(transmit.contents.size());
  return PollSend(platform::error::Result<void, platform::error::IoError>{});
}

std::string IpSender::debug() const {
  return platform::text::DebugStruct("IpSender")
      .field("config", config_.debug())
      .field("sender", "UdpSocket { .. }")
      .field("metrics", metrics_->debug())
      .finish();
}

}  // namespace corvane::socket::transports::ip

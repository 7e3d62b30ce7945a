/*
 * Receives datagrams from one bound UDP socket, reports their source in the form QUIC uses and in
 * canonical form, and can move the sockets to new addresses. Receiving and arming go through the
 * shared socket handle, which rebinding leaves in place, so a transport carries on with the same
 * objects. Rebinding works on handles that share the socket and the address cell, and thus needs
 * no access to the transports themselves.
 */
#include "corvane/socket/transports/ip/ip_transport.h"

#include "corvane/socket/addr_conv.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports::ip {

namespace udp = platform::udp;
using platform::error::IoError;
using platform::error::IoKind;

IpTransport::IpTransport(IpTransportConfig config, std::shared_ptr<udp::UdpSocket> socket, const udp::Endpoint& local,
                         std::shared_ptr<Metrics> metrics)
    : config_(std::move(config)),
      socket_(std::move(socket)),
      local_addr_(local),
      metrics_(std::move(metrics)),
      readiness_(std::make_shared<udp::ReadinessWatch>()) {}

PollRecv IpTransport::try_recv(std::span<std::uint8_t> buffer, RecvMeta& meta, RecvInfo& info) {
  auto r = socket_->try_recv(buffer);
  if (!r) {
    // An empty optional is pending, while the zero below is ready with nothing, which lets
    // `Transport::try_recv` ask for another call instead of waiting.
    if (r.error().kind() == IoKind::WouldBlock) return std::optional<std::size_t>();
    // One datagram too large for the buffer is lost: outside input, not a failure of the socket.
    if (r.error().kind() == IoKind::InvalidData) return std::optional<std::size_t>(0);
    return tl::unexpected(std::move(r.error()));
  }
  meta = std::move(*r);
  // The UDP layer reports sources in IPv6 form already.
  meta.source = udp::to_ipv6_form(meta.source);
  info.remote = PathAddr::ip(udp::from_ipv6_form(meta.source));
  // The caller reuses one info slot for all transports, so a local address left by a custom
  // transport must not remain.
  info.local.reset();
  return std::optional<std::size_t>(1);
}

void IpTransport::notify_readable(const Waker& waker) {
  // The native handle is read at each arming, as rebinding may have replaced the operating-system
  // socket.
  readiness_->arm(waker.executor, socket_->native_handle(), waker.wake);
}

void IpTransport::stop_notifications() { readiness_->release(); }

std::string IpTransport::debug() const {
  return platform::text::DebugStruct("IpTransport")
      .field("config", config_.debug())
      .field("socket", "UdpSocket { .. }")
      .field("local_addr", addr_text(local_addr_.get()))
      .field("metrics", metrics_->debug())
      .finish();
}

std::string IpTransports::debug() const {
  auto list = [](const std::vector<std::unique_ptr<IpTransport>>& v) {
    platform::text::DebugList l;
    for (const auto& t : v) l.entry(t->debug());
    return l.finish();
  };
  auto index = [](const std::optional<std::size_t>& i) {
    return platform::text::debug_option(i ? std::optional<std::string>(std::to_string(*i)) : std::nullopt);
  };
  return platform::text::DebugStruct("IpTransports")
      .field("v4", list(v4))
      .field("default_v4_index", index(default_v4_index))
      .field("v6", list(v6))
      .field("default_v6_index", index(default_v6_index))
      .finish();
}

platform::error::Result<void, IoError> rebind_ip_transports(const std::vector<RebindHandle>& handles) {
  // Starts as success, which is also the result for an empty list.
  platform::error::Result<void, IoError> last;
  for (const auto& [socket, watch] : handles) {
    const udp::Endpoint old_addr = watch.get();
    auto rebound = socket->rebind();
    // The address is read back only after a successful rebind. Failing to rebind and failing to
    // read the address then take the same path, and the watch keeps the old address.
    platform::error::Result<udp::Endpoint, IoError> now =
        rebound ? socket->local_addr() : platform::error::Result<udp::Endpoint, IoError>(tl::unexpected(rebound.error()));
    if (now) {
      // `handles` is const, so the new address is set through a copy; readers of the transport's
      // `local_addr` see it through the shared cell.
      platform::async::Watchable<udp::Endpoint> cell = watch;  // shares the cell
      cell.set(*now);  // an equal address wakes no one
    }
    KESTRUNE_TRACE("corvane::socket::transports::ip",
                   "rebound from " + addr_text(old_addr) + " to " + (now ? addr_text(*now) : addr_text(old_addr)));
    if (!now) {
      KESTRUNE_WARN("corvane::socket::transports", "failed to rebind " + now.error().message());
      // Later failures overwrite earlier ones: if the first and third of three sockets fail, the
      // third error is returned, although the second socket was rebound.
      last = tl::unexpected(now.error());
    }
  }
  return last;
}

}  // namespace corvane::socket::transports::ip

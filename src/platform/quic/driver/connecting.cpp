/*
 * Lets coroutines wait for stages of a handshake by handing the driver's wait_until a predicate
 * that inspects the connection's state. An empty result from the predicate means not yet; a value,
 * be it success or error, is the answer. The established step wraps the same shared reference in a
 * Connection.
 */
#include "platform/quic/driver/connecting.h"

#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {

asio::awaitable<error::Result<Connection, ConnectionError>> Connecting::established() {
  // The copy lives in the coroutine frame and in the predicate, so the connection stays referenced
  // during the wait even if this object goes away.
  auto ref = ref_;
  using R = error::Result<Connection, ConnectionError>;
  auto op = detail::wait_until<R>(ref->driver(), [ref](bool&) -> std::optional<R> {
    auto& d = *ref->driver();
    // An error is looked for first, so a connection that was established but has since failed
    // reports the failure.
    if (auto e = d.error_locked(ref->handle())) return R(tl::unexpected(*e));
    auto it = d.connections.find(ref->handle());
    if (it != d.connections.end() && it->second.established) return R(Connection(ref));
    return std::nullopt;
  });
  co_return co_await std::move(op);
}

asio::awaitable<error::Result<HandshakeData, ConnectionError>> Connecting::handshake_data() {
  auto ref = ref_;
  using R = error::Result<HandshakeData, ConnectionError>;
  auto op = detail::wait_until<R>(ref->driver(), [ref](bool&) -> std::optional<R> {
    auto& d = *ref->driver();
    if (auto e = d.error_locked(ref->handle())) return R(tl::unexpected(*e));
    auto it = d.connections.find(ref->handle());
    // A handshake may finish without a negotiated protocol, so being established also ends the
    // wait, and alpn is then empty.
    if (it != d.connections.end() && (it->second.alpn || it->second.established))
      return R(HandshakeData{it->second.alpn});
    return std::nullopt;
  });
  co_return co_await std::move(op);
}

std::optional<udp::Endpoint> Connecting::remote_address() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  auto r = d.core.remote(ref_->handle());
  if (!r) return std::nullopt;
  return udp::from_ipv6_form(to_udp_endpoint(*r));
}

}  // namespace platform::quic::driver

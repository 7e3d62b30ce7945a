// The path operations of the driver's `Connection`: each takes the driver's lock, calls the core
// connection and kicks the driver so what it queued goes out.

#include "platform/quic/driver/connection.h"
#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {

// Looks the connection up in the core itself, not through `usable_locked` as the changing calls
// do, so it answers for as long as the core knows the connection.
std::optional<NetworkPath> Connection::network_path(PathId id) const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  quic::Connection* c = d.core.connection(ref_->handle());
  if (!c) return std::nullopt;
  const Path* p = c->path(id);
  if (!p) return std::nullopt;
  return p->known_network();
}

std::optional<udp::Endpoint> Connection::latest_datagram_source(PathId id) const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  quic::Connection* c = d.core.connection(ref_->handle());
  if (!c) return std::nullopt;
  const Path* p = c->path(id);
  // An unknown connection, an unknown path and a path with no recorded source all give the same
  // nullopt.
  if (!p || !p->arrival_remote) return std::nullopt;
  return to_udp_endpoint(*p->arrival_remote);
}

error::Result<PathId, OpenPathError> Connection::open_path(const udp::Endpoint& remote,
                                                           std::optional<udp::IpAddress> local_ip, PathStatus status) {
  auto& d = *ref_->driver();
  // Also the answer when the connection is not usable, so this error alone does not tell the two
  // cases apart.
  error::Result<PathId, OpenPathError> r = tl::unexpected(OpenPathError::MultipathNotNegotiated);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) {
      NetworkPath np{to_peer_address(remote), std::nullopt};
      // The core takes the local address as 16 bytes, so an IPv4 a.b.c.d becomes ::ffff:a.b.c.d:
      // ten zero bytes, two 0xff bytes, then the four of the address. Without `local_ip` the field
      // stays empty.
      if (local_ip) np.local_ip = udp::to_ipv6_form(*local_ip).to_v6().to_bytes();
      r = c->open_path(np, status, d.now());
    }
  }
  d.kick();
  return r;
}

error::Result<void, ClosePathError> Connection::close_path(PathId id) {
  auto& d = *ref_->driver();
  // On a connection that is no longer usable, a path counts as closed already.
  error::Result<void, ClosePathError> r = tl::unexpected(ClosePathError::AlreadyClosed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->close_path(id, d.now());
  }
  d.kick();
  return r;
}

error::Result<PathStatus, PathError> Connection::set_path_status(PathId id, PathStatus status) {
  auto& d = *ref_->driver();
  error::Result<PathStatus, PathError> r = tl::unexpected(PathError::Closed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->set_path_status(id, status);
  }
  d.kick();
  return r;
}

// The result can succeed and still hold no duration, so a caller must test the result first and
// the optional inside it second.
error::Result<std::optional<Duration>, PathError> Connection::set_path_max_idle_timeout(
    PathId id, std::optional<Duration> timeout) {
  auto& d = *ref_->driver();
  error::Result<std::optional<Duration>, PathError> r = tl::unexpected(PathError::Closed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->set_path_max_idle_timeout(id, timeout);
  }
  d.kick();
  return r;
}

// Success says that the core took the request. The call does not wait for the peer to answer.
error::Result<void, PathError> Connection::ping_path(PathId id) {
  auto& d = *ref_->driver();
  error::Result<void, PathError> r = tl::unexpected(PathError::Closed);
  {
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) r = c->ping_path(id);
  }
  d.kick();
  return r;
}

std::optional<quic::PathStats> Connection::path_stats(PathId id) const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  quic::Connection* c = d.core.connection(ref_->handle());
  if (!c) return std::nullopt;
  return c->path_stats(id);
}

// Each event goes to one waiter: the step takes it under the lock, so two tasks waiting at once
// share the events out between them and neither sees the full stream.
asio::awaitable<std::optional<PathEvent>> Connection::next_path_event() {
  auto ref = ref_;
  auto op = detail::wait_until<std::optional<PathEvent>>(
      ref->driver(), [ref](bool&) -> std::optional<std::optional<PathEvent>> {
        auto& d = *ref->driver();
        quic::Connection* c = d.core.connection(ref->handle());
        if (!c) return std::optional<PathEvent>{};  // reaped: the stream has ended
        // Events come before the error, so those queued before a failure are still delivered, and
        // only then does the stream end.
        if (auto e = c->poll_path_event()) return std::optional<PathEvent>(*e);
        if (d.error_locked(ref->handle())) return std::optional<PathEvent>{};
        return std::nullopt;
      },
      [ref] {
        const auto& d = *ref->driver();
        const quic::Connection* c = d.peek_locked(ref->handle());
        // Has to hold in each case where the step gives a value. A case left out here would leave
        // the waiter asleep with its answer ready.
        return !c || c->has_path_event() || d.ended_locked(ref->handle());
      });
  co_return co_await std::move(op);
}

}  // namespace platform::quic::driver

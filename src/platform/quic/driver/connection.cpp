/*
 * Implements the connection handle as a thin layer over the endpoint driver, which owns the state
 * and is reached through a shared reference. Plain queries lock the driver's mutex and look up the
 * handle, falling back to stored or default values when the core no longer has the connection.
 * Awaiting calls pass wait_until a predicate that returns a value once there is an answer. Calls
 * that change the core's state also have to signal the driver, as close does with kick.
 */
#include "platform/quic/driver/connection.h"

#include "platform/quic/driver/connection_ref.h"

namespace platform::quic::driver {
namespace {

// Runs f under the driver's lock. The plain auto return type makes the result a copy, taken before
// the lock is released, so no reference into the connection table escapes.
template <class F>
auto with_info(const detail::ConnectionRef& ref, F f) {
  auto& d = *ref.driver();
  std::lock_guard lock(d.mu);
  auto it = d.connections.find(ref.handle());
  // Stands in for a connection that is no longer in the table, so the getters then return default
  // values instead of failing.
  static const detail::ConnectionInfo kNone{};
  return f(it == d.connections.end() ? kNone : it->second);
}

}  // namespace

std::uint64_t Connection::stable_id() const { return ref_->stable_id(); }

Side Connection::side() const {
  return with_info(*ref_, [](const detail::ConnectionInfo& i) { return i.side; });
}

crypto::PeerIdentity Connection::peer_identity() const {
  return with_info(*ref_, [](const detail::ConnectionInfo& i) { return i.peer; });
}

std::optional<std::string> Connection::alpn() const {
  return with_info(*ref_, [](const detail::ConnectionInfo& i) { return i.alpn; });
}

std::optional<udp::Endpoint> Connection::remote_address() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  auto r = d.core.remote(ref_->handle());
  if (!r) return std::nullopt;
  return udp::from_ipv6_form(to_udp_endpoint(*r));
}

Duration Connection::rtt() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  // The core's live figure is preferred; once the core has dropped the connection, the last value
  // stored in the driver's table is used, or zero if that entry is gone as well.
  if (quic::Connection* c = d.core.connection(ref_->handle())) return c->rtt().smoothed();
  auto it = d.connections.find(ref_->handle());
  return it == d.connections.end() ? Duration{} : it->second.rtt;
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& d = *ref_->driver();
  {
    // The inner block releases the mutex before kick is called. If the connection is no longer
    // usable nothing is closed, but the kick still happens.
    std::lock_guard lock(d.mu);
    if (quic::Connection* c = d.usable_locked(ref_->handle())) c->close(code, std::string(reason), d.now());
  }
  d.kick();
}

std::optional<ConnectionError> Connection::close_reason() const {
  auto& d = *ref_->driver();
  std::lock_guard lock(d.mu);
  return d.error_locked(ref_->handle());
}

namespace {

// Waits on the driver and the connection's handle only: holds no strong handle of the connection.
asio::awaitable<ConnectionClosed> wait_closed(std::shared_ptr<detail::EndpointDriver> driver, ConnectionHandle h) {
  // The predicate captures the driver and the handle by value, not the connection reference, so
  // waiting does not itself keep the connection open.
  auto op = detail::wait_until<ConnectionClosed>(driver, [driver, h](bool&) -> std::optional<ConnectionClosed> {
    auto& d = *driver;
    auto e = d.error_locked(h);
    if (!e) return std::nullopt;
    PathStats path;
    // While the core still has the connection, figures for each of its paths are available.
    // Afterwards only one entry can be given, with path id 0 and the figures from the driver's
    // table, or zeros if that has no entry either.
    if (quic::Connection* c = d.core.connection(h)) {
      // Every path not yet discarded, path 0 first.
      std::vector<PathStats> paths;
      for (const auto& [id, st] : c->all_path_stats())
        paths.push_back(PathStats{id, st.rtt, st.congestion_window});
      return ConnectionClosed{std::move(*e), std::move(paths)};
    } else if (auto it = d.connections.find(h); it != d.connections.end()) {
      path.rtt = it->second.rtt;
      path.congestion_window = it->second.congestion_window;
    }
    return ConnectionClosed{std::move(*e), {path}};
  }, [driver, h] { return driver->ended_locked(h); });
  co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<ConnectionClosed> Connection::closed() const {
  // Holding this strong reference in the coroutine frame keeps the connection alive until the wait
  // ends, which is the difference from closed_weakly.
  auto ref = ref_;
  auto op = wait_closed(ref->driver(), ref->handle());
  co_return co_await std::move(op);
}

asio::awaitable<ConnectionClosed> Connection::closed_weakly() const {
  // Not a coroutine itself: driver and handle are read right now and moved into the wait, so the
  // returned operation never touches this object again.
  return wait_closed(ref_->driver(), ref_->handle());
}

namespace {

using Bi = std::pair<SendStream, RecvStream>;

// Waits for a stream from `take` (open or accept), or the connection's end.
// `waiting` (may be null) tells whether `take` would find a stream now.
template <class T, class Take>
asio::awaitable<error::Result<T, ConnectionError>> stream_op(std::shared_ptr<detail::ConnectionRef> ref, Take take,
                                                             bool (*waiting)(const quic::Connection&) = nullptr) {
  using R = error::Result<T, ConnectionError>;
  // Each attempt either takes a stream, reports the connection's end or leaves everything as it
  // was and waits on. The captured ref keeps the connection alive meanwhile, and the streams
  // created below share it.
  auto op = detail::wait_until<R>(ref->driver(), [ref, take](bool& kick) -> std::optional<R> {
    auto& d = *ref->driver();
    quic::Connection* c = d.usable_locked(ref->handle());
    // Dereferencing the error relies on a rule of the driver: whenever usable_locked returns null,
    // error_locked has a value for the same handle.
    if (!c) return R(tl::unexpected(*d.error_locked(ref->handle())));
    auto id = take(*c);
    if (!id) return std::nullopt;
    // Set only once take has succeeded, because that is the one outcome that changed the core's
    // state.
    kick = true;
    if constexpr (std::is_same_v<T, Bi>) {
      // Both halves carry the same stream id and each holds its own share of the connection
      // reference.
      return R(Bi(SendStream(ref, *id), RecvStream(ref, *id)));
    } else {
      return R(T(ref, *id));
    }
  }, waiting ? std::function<bool()>([ref, waiting] {
    // Only looks: this test runs after every turn of the driver, and a lookup that counts as use
    // would have the core poll every connection with a waiting accept on every turn.
    const quic::Connection* c = ref->driver()->peek_locked(ref->handle());
    // A missing or closing connection also counts as ready, so that the predicate above runs again
    // and can report the end instead of waiting for a stream that will not come.
    return !c || c->close_reason() || waiting(*c);
  }) : std::function<bool()>());
  co_return co_await std::move(op);
}

}  // namespace

// Opening passes no readiness test, unlike the accept calls, so wait_until receives an empty
// function here.
asio::awaitable<error::Result<Bi, ConnectionError>> Connection::open_bi() {
  return stream_op<Bi>(ref_, [](quic::Connection& c) { return c.open_stream(true); });
}
asio::awaitable<error::Result<SendStream, ConnectionError>> Connection::open_uni() {
  return stream_op<SendStream>(ref_, [](quic::Connection& c) { return c.open_stream(false); });
}
asio::awaitable<error::Result<Bi, ConnectionError>> Connection::accept_bi() {
  return stream_op<Bi>(ref_, [](quic::Connection& c) { return c.accept_stream(true); },
                       [](const quic::Connection& c) { return c.has_incoming_stream(true); });
}
asio::awaitable<error::Result<RecvStream, ConnectionError>> Connection::accept_uni() {
  return stream_op<RecvStream>(ref_, [](quic::Connection& c) { return c.accept_stream(false); },
                               [](const quic::Connection& c) { return c.has_incoming_stream(false); });
}

WeakConnection Connection::weak() const { return WeakConnection(ref_); }

std::optional<Connection> WeakConnection::upgrade() const {
  // lock either yields a strong reference or nothing in one atomic step, so the connection cannot
  // vanish between a check and its use.
  if (auto r = ref_.lock()) return Connection(std::move(r));
  return std::nullopt;
}

}  // namespace platform::quic::driver

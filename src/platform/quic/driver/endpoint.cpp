/*
 * Gives callers their handle on one `EndpointDriver`: `create` starts it, `connect` and `accept`
 * wrap its connections in a `ConnectionRef`, and `close` and the waits wind it down. Copies of the
 * handle share one token, whose end tells the driver that no handle is left. The state shared with
 * the driver's task, such as `connections`, `incoming` and `closing`, is used under the driver's
 * mutex. Calls that leave the driver work to do kick it after unlocking.
 */
#include "platform/quic/driver/endpoint.h"

#include <algorithm>
#include <cctype>

#include "platform/quic/driver/connection_ref.h"
#include "platform/quic/driver/endpoint_driver.h"

namespace platform::quic::driver {

namespace detail {
// Alive while some Endpoint handle is; its end lets the driver stop once the connections are gone.
struct EndpointToken {
  std::shared_ptr<EndpointDriver> driver;
  ~EndpointToken() {
    {
      std::lock_guard lock(driver->mu);
      // Set before the kick, so the turn it causes already finds the flag cleared.
      driver->endpoint_alive = false;
    }
    driver->kick();
  }
};
}  // namespace detail

namespace {

// Takes an IP literal or a dotted host name. "a..b" fails at its second dot, where the label is
// empty, while "a.b." passes: the last dot leaves `label` at 0, and a trailing dot is allowed.
bool valid_server_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(std::string(name), ec);
  // Tried before the character test, which would refuse the colons of an IPv6 literal.
  if (!ec) return true;  // an IP literal
  std::size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    // The cast is needed because `isalnum` is undefined for negative values, which a plain char
    // can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '-' && ch != '_') return false;
    // A label of 63 characters passes; the 64th fails.
    if (++label > 63) return false;
  }
  return label > 0 || name.back() == '.';
}

}  // namespace

error::Result<Endpoint, error::IoError> Endpoint::create(EndpointConfig config,
                                                         std::optional<crypto::TlsServerConfig> server,
                                                         std::unique_ptr<DatagramSocket> socket,
                                                         async::Runtime& runtime) {
  // Read out first, because the order in which the arguments below are evaluated, and so when
  // `config` is moved from, is not fixed.
  async::Clock* clock = config.clock;
  return create(std::move(config), std::move(server), std::move(socket), direct_runtime(runtime, clock));
}

error::Result<Endpoint, error::IoError> Endpoint::create(EndpointConfig config,
                                                         std::optional<crypto::TlsServerConfig> server,
                                                         std::unique_ptr<DatagramSocket> socket,
                                                         std::shared_ptr<TaskRuntime> runtime) {
  // Tested before anything is built, so a socket without an address fails with no task started.
  if (auto addr = socket->local_addr(); !addr) return tl::unexpected(addr.error());
  auto driver = std::make_shared<detail::EndpointDriver>(std::move(config), std::move(socket), std::move(runtime));
  // No lock is needed yet: the driver's tasks start only further down.
  driver->core.set_server_config(std::move(server));
  auto token = std::make_shared<detail::EndpointToken>();
  token->driver = driver;
  detail::EndpointDriver::start(driver);
  return Endpoint(std::move(token));
}

async::Placement Endpoint::placement() const { return token_->driver->placement(); }

void Endpoint::set_server_config(std::optional<crypto::TlsServerConfig> server) {
  auto& d = *token_->driver;
  std::lock_guard lock(d.mu);
  // A closed endpoint stays closed to new connections, whatever is set later.
  if (d.closing) return;
  d.core.set_server_config(std::move(server));
}

error::Result<Connecting, ConnectError> Endpoint::connect(const crypto::TlsClientConfig& tls,
                                                          const udp::Endpoint& remote, std::string_view server_name,
                                                          const ConnectionConfig* transport,
                                                          std::optional<std::uint64_t> send_window) {
  const auto& driver = token_->driver;
  if (!valid_server_name(server_name))
    return tl::unexpected(ConnectError(ConnectErrorKind::InvalidServerName, "invalid server name"));
  // An IPv4 wildcard or multicast address in the ::ffff: form is neither by the IPv6 tests, so the
  // checks below look at the plain form.
  const udp::Endpoint plain = udp::from_ipv6_form(remote);
  const auto& ip = plain.address();
  if (plain.port() == 0 || ip.is_unspecified() || ip.is_multicast())
    return tl::unexpected(ConnectError(ConnectErrorKind::InvalidRemoteAddress, "invalid remote address"));
  // Only an address family the socket has can be reached.
  if (!driver->socket().reaches(remote))
    return tl::unexpected(ConnectError(ConnectErrorKind::InvalidRemoteAddress, "no IPv6 socket for the remote address"));
  ConnectionHandle h;
  {
    std::lock_guard lock(driver->mu);
    if (driver->closing)
      return tl::unexpected(ConnectError(ConnectErrorKind::EndpointStopping, "endpoint stopping"));
    // Counted and connected under one hold of the lock, so two callers cannot both take the last
    // place. With a limit of 4096, a count of 4095 still passes and 4096 is refused.
    if (driver->core.connection_count() >= driver->config.max_connections)
      return tl::unexpected(ConnectError(ConnectErrorKind::TooManyConnections, "too many connections"));
    h = driver->core.connect(tls, server_name, to_peer_address(remote), driver->now(), transport);
    detail::ConnectionInfo& info = driver->connections[h];
    info.side = Side::Client;
    info.send_window = send_window;
    // Held from here: a driver turn before the handle below exists may already reap the connection (a
    // Version Negotiation ends it at once), and its reason must stay for the handle to read.
    info.has_handle = true;
  }
  // Made after the lock's scope, since the constructor takes the same mutex.
  auto ref = std::make_shared<detail::ConnectionRef>(driver, h);
  driver->kick();
  return Connecting(std::move(ref));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto driver = token_->driver;
  auto h = co_await detail::wait_until<std::optional<ConnectionHandle>>(
      driver, [d = driver.get()](bool&) -> std::optional<std::optional<ConnectionHandle>> {
        // The queue comes before `closing`, so attempts that were already waiting are still handed
        // out after a close, and nullopt follows once it is empty.
        if (!d->incoming.empty()) {
          const ConnectionHandle h = d->incoming.front();
          d->incoming.pop_front();
          return std::optional<ConnectionHandle>(h);
        }
        if (d->closing || d->stopped) return std::optional<ConnectionHandle>();
        return std::nullopt;
      },
      [d = driver.get()] { return !d->incoming.empty() || d->closing || d->stopped; });
  if (!h) co_return std::nullopt;
  co_return Incoming(std::make_shared<detail::ConnectionRef>(driver, *h));
}

void Endpoint::handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay) {
  auto& d = *token_->driver;
  {
    std::lock_guard lock(d.mu);
    d.core.handle_network_change(may_stay, d.now());
  }
  d.kick();
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  auto& d = *token_->driver;
  {
    std::lock_guard lock(d.mu);
    d.closing = true;
    d.core.set_server_config(std::nullopt);
    const Instant now = d.now();
    for (auto& [h, info] : d.connections)
      if (quic::Connection* c = d.usable_locked(h)) c->close(code, std::string(reason), now);
  }
  // Besides sending the closes, this brings on the turn after which waiting `accept` calls notice
  // `closing`.
  d.kick();
}

// Closes nothing itself: without a `close` before it, this waits until the connections end on
// their own.
asio::awaitable<void> Endpoint::wait_idle() {
  auto driver = token_->driver;
  auto op = detail::wait_until<bool>(driver, [d = driver.get()](bool&) -> std::optional<bool> {
    // `stopped` counts too, since a driver that has stopped would never bring the count to zero.
    if (d->core.connection_count() == 0 || d->stopped) return true;
    return std::nullopt;
  }, [d = driver.get()] { return d->core.connection_count() == 0 || d->stopped; });
  co_await std::move(op);
}

asio::awaitable<void> Endpoint::wait_closes_sent() {
  auto driver = token_->driver;
  // Tested at the end of the driver's turn that built the datagrams, before that turn sends them: the
  // sends of a turn all happen before the task can end, so they are not lost to a close that follows.
  auto op = detail::wait_until<bool>(driver, [d = driver.get()](bool&) -> std::optional<bool> {
    if (d->core.closes_sent() || d->stopped) return true;
    return std::nullopt;
  }, [d = driver.get()] { return d->core.closes_sent() || d->stopped; });
  co_await std::move(op);
}

error::Result<udp::Endpoint, error::IoError> Endpoint::local_addr() const { return token_->driver->socket().local_addr(); }

std::size_t Endpoint::open_connections() const {
  std::lock_guard lock(token_->driver->mu);
  return token_->driver->core.connection_count();
}

Endpoint::IncomingCounts Endpoint::incoming_counts() const {
  std::lock_guard lock(token_->driver->mu);
  auto& core = token_->driver->core;
  // Kept out of the braces below: they are evaluated left to right, so the connection count would
  // be read before the update.
  const std::size_t handshakes = core.handshakes_in_progress();  // first: brings the counts up to date
  return {core.server_connection_count(), handshakes};
}

Endpoint::WaitCounts Endpoint::wait_counts() const {
  std::lock_guard lock(token_->driver->mu);
  return {token_->driver->changes, token_->driver->readiness_tests};
}

}  // namespace platform::quic::driver

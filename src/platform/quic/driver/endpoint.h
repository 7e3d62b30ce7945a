#pragma once
// A QUIC endpoint for coroutines: the sans-I/O core driven by one task over a datagram socket.
//
//   auto ep = Endpoint::create(config, server_tls, std::move(socket), runtime).value();
//   auto connecting = ep.connect(client_tls, remote, server_name).value();
//   auto conn = (co_await connecting.established()).value();
//   auto [send, recv] = (co_await conn.open_bi()).value();
//
// `Endpoint` is a cheaply copied handle; the driver task runs until the last handle is gone and every
// connection has ended (or the socket fails for good). Every call is thread-safe; awaiting calls
// resume on the caller's executor.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <functional>

#include "platform/async/runtime.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/driver/connecting.h"
#include "platform/quic/driver/connection_error.h"
#include "platform/quic/driver/datagram_socket.h"
#include "platform/quic/driver/endpoint_config.h"
#include "platform/quic/driver/incoming.h"
#include "platform/quic/driver/task_runtime.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

namespace detail {
class EndpointDriver;
struct EndpointToken;
}

class Endpoint {
 public:
  // Starts the endpoint's task on `runtime` (which must outlive the endpoint and every handle made
  // from it), on the calling task's worker, or the next worker in turn when called from elsewhere.
  // With `server` set it accepts connections. Errors: the socket's local address.
  static error::Result<Endpoint, error::IoError> create(EndpointConfig config,
                                                        std::optional<crypto::TlsServerConfig> server,
                                                        std::unique_ptr<DatagramSocket> socket,
                                                        async::Runtime& runtime);
  // Same, with the driver's two tasks spawned through `runtime` (kept alive by the endpoint) and its
  // timers on `config.clock`, or the runtime's clock when none is set.
  static error::Result<Endpoint, error::IoError> create(EndpointConfig config,
                                                        std::optional<crypto::TlsServerConfig> server,
                                                        std::unique_ptr<DatagramSocket> socket,
                                                        std::shared_ptr<TaskRuntime> runtime);

  // Accept connections with this configuration from now on (none: refuse them).
  void set_server_config(std::optional<crypto::TlsServerConfig> server);

  // Starts a connection to `remote` (IPv6, IPv4 or ::ffff: form) with `transport` (null: the
  // endpoint's settings; read during the call only) and `send_window` (none: the endpoint's). Errors (nothing was sent): EndpointStopping
  // after close(), InvalidServerName, InvalidRemoteAddress (also a remote the socket cannot reach,
  // DatagramSocket::reaches), TooManyConnections.
  error::Result<Connecting, ConnectError> connect(const crypto::TlsClientConfig& tls, const udp::Endpoint& remote,
                                                  std::string_view server_name,
                                                  const ConnectionConfig* transport = nullptr,
                                                  std::optional<std::uint64_t> send_window = std::nullopt);

  // The next connection attempt to this endpoint; nullopt once the endpoint is closed.
  asio::awaitable<std::optional<Incoming>> accept();

  // After a change of the local network: every path for which `may_stay` says no is abandoned as
  // unusable after the network change, and a client opens a fresh path to the same remote
  // (multipath connections; a single path is pinged instead). `may_stay` sees each path's known
  // network path (Path::known_network). Called under the driver's lock: it must not call back into
  // the endpoint.
  void handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay);

  // Closes every connection with `code` and `reason` and refuses new ones; connect() fails after.
  void close(std::uint64_t code, std::string_view reason);
  // Completes once no connection is left (closing ones have drained).
  asio::awaitable<void> wait_idle();
  // Completes once every connection's CONNECTION_CLOSE has gone to the socket (after close()),
  // without waiting out their draining.
  asio::awaitable<void> wait_closes_sent();

  // The worker the endpoint's task runs on. A task that reads or writes this endpoint's streams and
  // is spawned there hands over to the driver without waking another core: the cheapest place for a
  // steady transfer (tasks spawned by a task already there land there by default).
  async::Placement placement() const;

  // Always IPv6 (IPv4 in the ::ffff: form).
  error::Result<udp::Endpoint, error::IoError> local_addr() const;
  std::size_t open_connections() const;
  // What the incoming bounds count now: server connections handshaking or established, and those of
  // them whose handshake is in progress.
  struct IncomingCounts {
    std::size_t connections = 0;
    std::size_t handshakes = 0;
  };
  IncomingCounts incoming_counts() const;
  // What waiting handles cost the task so far: turns that changed something, and readiness tests
  // run after turns (a writer blocked on a connection whose sending moved nothing costs none).
  struct WaitCounts {
    std::uint64_t turns = 0;
    std::uint64_t tests = 0;
  };
  WaitCounts wait_counts() const;

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointToken> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::EndpointToken> token_;
};

}  // namespace platform::quic::driver

#pragma once
// `ProtocolHandler`: what an application protocol gives the protocol router (protocol_router.h) to
// serve the incoming connections that negotiated its ALPN.
//
// One handler object serves every connection of its ALPN: the router's connection tasks call
// `on_accepting` and `accept` from any number of worker threads at once, and the router task calls
// `shutdown` once, possibly while connections the handler accepted are still running. Every
// operation is therefore `const` and must be safe to call concurrently; a handler keeps per-connection
// state in the coroutine frames it returns, never in itself. The router owns the handler (in its
// table) until its task and every connection task have ended, so the frames may use `this`.
//
// The operations, in this order:
//   debug         the handler's debug text.
//   on_accepting  the handshake of an incoming connection: yields the `Connection` or an
//                 `AcceptError`. Default: `default_on_accepting` (awaits the handshake; its failure
//                 becomes `AcceptError::Connecting`).
//   accept        the handler owns the connection from here on; the result is logged by the router
//                 (an error at WARN) and nothing else. No default.
//   shutdown      completes once the handler has shut down. Default: completes at once. A shutdown
//                 that never completes keeps the router shutting down for good.
//
// Bounds: the router adds none. At most 64 server connections (16 of them handshaking) exist per
// endpoint: the QUIC layer refuses attempts beyond that before `Endpoint::accept` yields them. So a
// handler's `accept` must end once its connection has ended (at the latest when `wait_closed`
// completes); then the router never holds more than 64 connection tasks with open connections. The
// worst case of a serving endpoint is the QUIC budget (about 0.91 GiB across those connections) plus
// what each handler holds per connection, which each handler states in its own header.
//
// Cancellation: a connection task is cancelled (at its current suspension point, its frames
// destroyed) when the router shuts down after the handlers' shutdowns, or aborted when the router's
// last handle goes. The coroutines must leave nothing behind when destroyed at any suspension point.

#include <string>

#include "corvane/connection.h"
#include "corvane/endpoint.h"
#include "corvane/endpoint_error.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace corvane::protocol {

namespace asio = platform::async::asio;

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;

  virtual std::string debug() const = 0;
  virtual asio::awaitable<platform::error::Result<Connection, AcceptError>> on_accepting(Accepting accepting) const;
  virtual asio::awaitable<platform::error::Result<void, AcceptError>> accept(Connection connection) const = 0;
  virtual asio::awaitable<void> shutdown() const;
};

// Awaits the handshake of `accepting`; its `ConnectingError` becomes `AcceptError::Connecting`.
asio::awaitable<platform::error::Result<Connection, AcceptError>> default_on_accepting(Accepting accepting);
// Completes at once.
asio::awaitable<void> default_shutdown();

}  // namespace corvane::protocol

/*
 * Supplies the default handshake and shutdown of a handler as free coroutines, to which the
 * virtual methods forward.
 */
#include "corvane/protocol/protocol_handler.h"

#include <utility>

namespace corvane::protocol {

using platform::error::Result;

asio::awaitable<Result<Connection, AcceptError>> default_on_accepting(Accepting accepting) {
  auto op = accepting.established();
  auto done = co_await std::move(op);
  if (!done) co_return tl::unexpected(AcceptError::connecting(std::move(done.error())));
  co_return std::move(*done);
}

asio::awaitable<void> default_shutdown() { co_return; }

// Not a coroutine itself: it returns the free function's awaitable, whose frame holds no `this`.
asio::awaitable<Result<Connection, AcceptError>> ProtocolHandler::on_accepting(Accepting accepting) const {
  return default_on_accepting(std::move(accepting));
}

asio::awaitable<void> ProtocolHandler::shutdown() const { return default_shutdown(); }

}  // namespace corvane::protocol

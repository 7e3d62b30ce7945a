#pragma once
// The body of one connection task of the protocol router (internal to corvane::protocol; the router
// is protocol_router.h).

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/cancellation_token.h"
#include "platform/log/owned_span.h"

namespace corvane::protocol::detail {

// How a connection task ended on its own: its work ran to its end (whatever it logged), or its token
// was cancelled first (the work dropped where it waited).
enum class ConnectionTaskEnd : std::uint8_t { Finished, Cancelled };

// Serves one attempt under `token`: cancelled already, it ends as Cancelled without touching the
// attempt (dropping it refuses it); otherwise it accepts the attempt, reads the ALPN, finds its
// handler in `table` and awaits the handler's `on_accepting` and `accept`, each failure logged at
// WARN (target corvane::protocol) and ending the work. Everything runs inside the span
// `router.accept` {me, alpn, remote} under `parent`; `alpn` (lossy UTF-8) and `remote` (short id)
// are filled in as they become known. Owns all it is given.
platform::async::asio::awaitable<ConnectionTaskEnd> connection_task(Incoming incoming,
                                                                    std::shared_ptr<const ProtocolTable> table,
                                                                    platform::async::CancellationToken token,
                                                                    platform::log::OwnedSpan parent, std::string me);

}  // namespace corvane::protocol::detail

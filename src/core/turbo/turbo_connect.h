#pragma once
// `turbo_connect`: one connection to the sender a ticket names, on the blob protocol's ALPN, for the
// two-connection fetch of `kestrune turbo`. One attempt only (a receive makes three): the command
// calls it twice in a row and gives up at the first failure.

#include <chrono>

#include "corvane/connection.h"
#include "corvane/endpoint.h"
#include "corvane/endpoint_addr.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core::turbo {

inline constexpr std::chrono::seconds kTurboConnectBound{15};
inline constexpr std::string_view kUnreachableMessage = "could not reach the sender (are they still online?)";

// Connects from `endpoint` to `addr` on "/corvane-bytes/4", bounded by 15 s on `clock` (which must
// outlive the call). The call owns its copies of the endpoint handle and the address and releases
// them when it ends.
// Errors:
//   "could not reach the sender (are they still online?)"   no cause: the 15 s ran out (the attempt is
//                                                           abandoned: cancelled and awaited)
//   the same text, with the `corvane::ConnectError` as its cause: the connect failed (no address,
//                                                           handshake refused, ALPN not served, closed)
// Resumes on the caller's executor; cancelled, it drops the attempt.
platform::async::asio::awaitable<platform::error::Result<corvane::Connection>> turbo_connect(
    corvane::Endpoint endpoint, corvane::EndpointAddr addr,
    platform::async::Clock& clock = platform::async::Clock::real());

}  // namespace core::turbo

/*
 * Runs one connection attempt under a time limit and folds both ways it can fail into one
 * user-facing message. The result has two layers: the outer one tells whether the limit was met,
 * the inner one whether the connect succeeded.
 */
#include "core/turbo/turbo_connect.h"

#include <string>
#include <utility>

#include "corvane_blobs/protocol/request.h"
#include "platform/async/timeout.h"

namespace core::turbo {

using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

platform::async::asio::awaitable<Result<corvane::Connection>> turbo_connect(corvane::Endpoint endpoint,
                                                                            corvane::EndpointAddr addr,
                                                                            platform::async::Clock& clock) {
  auto connect = endpoint.connect(std::move(addr), std::string(corvane_blobs::protocol::kBlobsAlpn));
  auto bounded = platform::async::timeout(clock, kTurboConnectBound, std::move(connect));
  auto outcome = co_await std::move(bounded);
  if (!outcome) co_return unexpected(Error(std::string(kUnreachableMessage)));
  // The attempt ended in time but failed, so its own error is kept as the cause.
  if (!*outcome) co_return unexpected(platform::error::with_cause(Error(std::string(kUnreachableMessage)), outcome->error()));
  co_return std::move(**outcome);
}

}  // namespace core::turbo

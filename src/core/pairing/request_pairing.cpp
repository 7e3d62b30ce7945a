/*
 * Runs the requesting side of a pairing: connect, open a stream, send the request, read the reply
 * and close. Each step starts only once the one before it succeeded, and the first failure ends
 * the exchange with its own error. A refusal by the other device is not a failure here: it comes
 * back as a normal result, so the caller must look at the reply's ok.
 */
#include "core/pairing/request_pairing.h"

#include <span>
#include <utility>

#include "platform/async/timeout.h"

namespace core::pairing {

namespace async = platform::async;
using platform::error::unexpected;

asio::awaitable<PairingResult<PairingExchange>> request_pairing(corvane::Endpoint endpoint,
                                                               corvane::EndpointAddr showing, PairRequest request,
                                                               platform::async::Clock* clock) {
  auto connect_op = endpoint.connect(std::move(showing), std::string(kPairAlpn));
  auto connected = co_await async::timeout(*clock, kPairConnectTimeout, std::move(connect_op));
  // No outcome within the limit, as opposed to the connect error handled next, which is kept as a
  // cause.
  if (!connected)
    co_return unexpected(
        PairingError(PairingErrorKind::NoAnswer, "the other device did not answer (is the QR still on screen?)"));
  if (!*connected)
    co_return unexpected(platform::error::with_cause(
        PairingError(PairingErrorKind::Unreachable, "could not reach the other device"), connected->error()));
  corvane::Connection connection = std::move(**connected);

  auto open_op = connection.open_bi();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return unexpected(PairingError::passed(opened.error()));
  auto [send, recv] = std::move(*opened);

  // The write only views this string, so it must live until the write has been awaited.
  const std::string json = pair_request_json(request);
  auto write_op = send.write_all(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  auto written = co_await std::move(write_op);
  if (!written) co_return unexpected(PairingError::passed(written.error()));
  // The other side reads to the end of the stream, so without this its read would not complete and
  // it would time out instead of replying.
  if (auto finished = send.finish(); !finished) co_return unexpected(PairingError::passed(finished.error()));

  // A reply over the limit fails the read and is passed on as the stream's error.
  auto read_op = recv.read_to_end(kPairMessageLimit);
  auto read = co_await async::timeout(*clock, kPairReplyTimeout, std::move(read_op));
  if (!read)
    co_return unexpected(PairingError(PairingErrorKind::ReplyTimeout, "the other device did not finish pairing"));
  if (!*read) co_return unexpected(PairingError::passed(read->error()));

  auto reply = pairing_reply_context(**read);
  if (!reply) co_return unexpected(reply.error());
  // The showing side waits for this close before it lets the connection go.
  connection.close(0, "paired");
  // The id is the one the connection reports, independent of the address the reply carries.
  co_return PairingExchange{std::move(*reply), connection.remote_id().display()};
}

}  // namespace core::pairing

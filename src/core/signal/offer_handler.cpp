/*
 * Runs both ends of an exchange that uses one stream and one round trip. The receiving end reads
 * the whole request, parses it, lets `decide_offer` settle it and writes back either the refusal
 * text or `kOfferAccepted`; `OfferHandler` fits that to the router's interface. The sending end
 * writes its offer as JSON and finishes its side, which is what ends the receiver's read, then
 * waits for the answer. Waits for the peer's stream, request, reply and close are measured on the
 * clock the caller supplies.
 */
#include "core/signal/offer_handler.h"

#include <span>
#include <utility>

#include "platform/async/timeout.h"
#include "platform/error/io_error.h"
#include "platform/text/utf8.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

constexpr std::string_view kNotInTime = "offer not received in time";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Flattens a stream or connection error of whatever type to an `Error` that keeps its display text
// alone.
template <class E>
Error passed(const E& e) {
  return Error(e.display());
}

}  // namespace

asio::awaitable<Result<void>> handle_offer_connection(OfferContext context, corvane::Connection connection) {
  async::Clock& clock = *context.clock;
  const std::string peer_id = connection.remote_id().display();

  // One absolute deadline covers both the accept and the read: if the stream takes 15 s to arrive,
  // 5 s remain for the offer.
  const auto request_deadline = async::deadline_after(clock.now(), kOfferRequestTimeout);
  auto timed_out = [&connection] {
    connection.close(0, kNotInTime);
    return Error(std::string(kNotInTime));
  };
  auto accept_op = connection.accept_bi();
  auto accept_bounded = async::timeout_at(clock, request_deadline, std::move(accept_op));
  auto accepted = co_await std::move(accept_bounded);
  // Two layers: the outer result is empty when the time ran out, the inner one holds the
  // operation's own outcome. The outer must be tested first, since the inner exists only when it
  // is set.
  if (!accepted) co_return unexpected(timed_out());
  if (!*accepted) co_return unexpected(passed(accepted->error()));
  auto [send, recv] = std::move(**accepted);

  auto read_op = recv.read_to_end(kOfferRequestLimit);
  auto read_bounded = async::timeout_at(clock, request_deadline, std::move(read_op));
  auto read = co_await std::move(read_bounded);
  if (!read) co_return unexpected(timed_out());
  if (!*read) co_return unexpected(passed(read->error()));

  auto offer = parse_offer(**read);
  if (!offer) co_return unexpected(platform::error::context("bad offer payload", offer.error()));

  // The sender is identified by the connection's remote ID, not by anything the offer says about
  // itself.
  auto decide = decide_offer(std::move(*offer), context.events, context.downloads_dir, peer_id, context.downloads);
  auto decided = co_await std::move(decide);
  if (!decided) co_return unexpected(std::move(decided.error()));

  // An empty optional means accepted. The text is kept in a local because `bytes_of` only views
  // it, and the write may suspend.
  const std::string reply = *decided ? **decided : std::string(kOfferAccepted);
  auto write_op = send.write_all(bytes_of(reply));
  auto written = co_await std::move(write_op);
  if (!written) co_return unexpected(passed(written.error()));
  (void)send.finish();

  // The offer is decided and the reply written by now, so neither a timeout here nor the way the
  // peer closes changes the result.
  auto closed_op = connection.wait_closed();
  auto close_bounded = async::timeout(clock, kOfferCloseWait, std::move(closed_op));
  auto closed = co_await std::move(close_bounded);
  (void)closed;
  co_return Result<void>{};
}

std::string OfferHandler::debug() const {
  return "OfferHandler { downloads_dir: \"" + platform::text::utf8_lossy(context_.downloads_dir.string()) +
         "\", events: Sender { .. } }";
}

// Each connection works on its own copy of `context_`, but the copies point to one
// `InboxDownloads`, so the limit on parallel downloads spans them all.
asio::awaitable<Result<void, corvane::AcceptError>> OfferHandler::accept(corvane::Connection connection) const {
  auto op = handle_offer_connection(context_, std::move(connection));
  auto r = co_await std::move(op);
  if (!r) {
    co_return unexpected(corvane::AcceptError::user(platform::error::IoError(platform::error::IoKind::Other, r.error().display())));
  }
  co_return Result<void, corvane::AcceptError>{};
}

asio::awaitable<void> OfferHandler::shutdown() const { co_return; }

asio::awaitable<Result<std::string>> send_offer(corvane::Connection connection, Offer offer, async::Clock* clock) {
  auto open_op = connection.open_bi();
  auto opened = co_await std::move(open_op);
  if (!opened) co_return unexpected(passed(opened.error()));
  auto [send, recv] = std::move(*opened);
  // Must stay alive until the write has completed, as the span passed to it owns nothing.
  const std::string json = offer_json(offer);
  auto write_op = send.write_all(bytes_of(json));
  auto written = co_await std::move(write_op);
  if (!written) co_return unexpected(passed(written.error()));
  // Has to come before the read: the receiver parses only after the end of the stream, so without
  // it both sides would wait until a timeout.
  auto finished = send.finish();
  if (!finished) co_return unexpected(passed(finished.error()));

  auto read_op = recv.read_to_end(kOfferReplyLimit);
  auto read_bounded = async::timeout(*clock, kOfferReplyTimeout, std::move(read_op));
  auto read = co_await std::move(read_bounded);
  if (!read) co_return unexpected(Error("recipient did not answer"));
  if (!*read) co_return unexpected(passed(read->error()));
  co_return platform::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>((*read)->data()), (*read)->size()));
}

}  // namespace core::signal

/*
 * Delivers an offer either directly, over a connection made from the share's own endpoint, or
 * through `park_offer` when no connection comes about. The recipient is resolved first, so a bad
 * one ends the push before anything is shared. On success the `Share` moves into the `PushResult`
 * and lives on with the caller; on an error it is destroyed with the coroutine.
 */
#include "core/signal/push.h"

#include <utility>

#include "core/cloud/mailbox.h"
#include "core/offers.h"
#include "core/signal/address_code.h"
#include "core/signal/offer_handler.h"
#include "platform/async/spawn_blocking.h"
#include "platform/async/timeout.h"

namespace core::signal {
namespace {

namespace async = platform::async;
using platform::error::Error;
using platform::error::Result;
using platform::error::unexpected;

}  // namespace

Offer push_offer_message(const std::filesystem::path& typed, const Share& share, const std::optional<std::string>& note) {
  Offer offer;
  offer.name = typed_display_name(typed);
  if (offer.name.empty()) offer.name = "file";
  offer.size = share.size;
  offer.file_count = share.file_count;
  offer.is_folder = share.is_folder;
  offer.ticket = share.ticket;
  if (note) offer.note = clean_note(*note);
  return offer;
}

asio::awaitable<Result<PushResult>> push_offer(std::filesystem::path path, std::string to,
                                               std::optional<std::string> note, async::Clock* clock) {
  auto recipient = resolve_recipient(to);
  if (!recipient) co_return unexpected(Error(std::move(recipient.error())));
  corvane::EndpointAddr addr = std::move(recipient->first);
  std::string label = std::move(recipient->second);

  auto share_op = share_path(path);
  auto shared = co_await std::move(share_op);
  if (!shared) co_return unexpected(std::move(shared.error()));
  Share share(std::move(*shared));
  Offer offer = push_offer_message(path, share, note);

  const corvane::Endpoint& endpoint = *share.endpoint;
  auto connect_op = endpoint.connect(addr, std::string(kOfferAlpn));
  auto connected = co_await async::timeout(*clock, kPushConnectTimeout, std::move(connect_op));
  // Running out of time (outer) and a failed connect (inner) both lead to parking. Once connected
  // there is no such fallback: a failed exchange below is returned as an error.
  if (!connected || !*connected) {
    // Offline, as far as this push can tell: the connect's own error is not the user's concern.
    auto park_op = async::spawn_blocking([id = addr.id.display(), offer] { return cloud::park_offer(id, offer); });
    // The task holds its own copies of the ID and the offer, so the blocking thread reads nothing
    // from this suspended coroutine.
    auto parked = co_await std::move(park_op);
    if (!parked) {
      co_return unexpected(platform::error::context("recipient unreachable and offline delivery failed",
                                                    std::move(parked.error())));
    }
    co_return PushResult{std::move(share), PushParked{}, std::move(label)};
  }
  corvane::Connection connection = std::move(**connected);
  // The offer can be moved because the parking branch has already returned. The connection is
  // passed as a copy, leaving this handle to close it after the reply.
  auto exchange = send_offer(connection, std::move(offer), clock);
  auto reply = co_await std::move(exchange);
  if (!reply) co_return unexpected(std::move(reply.error()));
  connection.close(0, "done");
  // The condition is evaluated before either branch, so the reply is inspected before it is moved.
  // Any text that is not an acceptance is handed on as `PushAnswered`.
  PushOutcome outcome = is_accepted(*reply) ? PushOutcome(PushAccepted{}) : PushOutcome(PushAnswered{std::move(*reply)});
  co_return PushResult{std::move(share), std::move(outcome), std::move(label)};
}

}  // namespace core::signal

#pragma once
// Both sides of the offer protocol (ALPN "kestrune/offer/1", messages in offer.h, format:
// docs/formats/offer.md): one connection, one bidirectional stream the pusher opens, one `Offer` in
// and one plain-text reply out.
//
// The inbox's waits are bounded: the offer must be complete within 20 s of the handshake (the pusher
// gives up on its reply after 20 s too), else the connection is closed without a reply, so peers that
// never finish an offer cannot hold the endpoint's server connections; after the reply it waits at
// most 10 s for the pusher's close.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/signal/offer.h"
#include "core/signal/offer_decision.h"
#include "corvane/connection.h"
#include "corvane/endpoint_error.h"
#include "corvane/protocol/protocol_handler.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"

namespace core::signal {

inline constexpr std::chrono::seconds kOfferRequestTimeout{20};
inline constexpr std::chrono::seconds kOfferCloseWait{10};
inline constexpr std::chrono::seconds kOfferReplyTimeout{20};

// What one offer connection is handled with. The clock bounds the handler's waits and must outlive
// every call; `downloads` is shared by the inbox's decisions.
struct OfferContext {
  std::filesystem::path downloads_dir;
  platform::async::Sender<InboxEvent> events;
  std::shared_ptr<InboxDownloads> downloads = InboxDownloads::process();
  platform::async::Clock* clock = &platform::async::Clock::real();
};

// Serves one offer on `connection` to its end: success also for a refusal that was replied to.
// Errors, after which no reply was written:
//   "offer not received in time"  the offer was not complete 20 s after the call; the connection
//                                 has been closed
//   "bad offer payload"           not an `Offer` (cause: the JSON reader's error)
//   the stream's errors (not accepted, not read, over 65,536 bytes, the reply not written)
//   the decision's errors (the database)
// Resumes on the caller's executor; cancelled at any wait, it leaves what the decision did.
asio::awaitable<platform::error::Result<void>> handle_offer_connection(OfferContext context,
                                                                       corvane::Connection connection);

// The handler of "kestrune/offer/1" for a router: a failure of handle_offer_connection becomes
// AcceptError::user of an I/O error of kind Other carrying the failure's outermost text.
class OfferHandler final : public corvane::protocol::ProtocolHandler {
 public:
  explicit OfferHandler(OfferContext context) : context_(std::move(context)) {}

  std::string debug() const override;
  asio::awaitable<platform::error::Result<void, corvane::AcceptError>> accept(
      corvane::Connection connection) const override;
  asio::awaitable<void> shutdown() const override;

 private:
  OfferContext context_;
};

// The pusher's exchange on an established offer connection: one stream opened, the offer written and
// its side finished, then the reply read to its end (at most 256 bytes) within 20 s of the finish and
// decoded lossily, untrimmed. Errors: "recipient did not answer" when the 20 s pass; the stream's
// errors (opening, writing, finishing, reading, a reply over 256 bytes). The connection stays open:
// closing it is the caller's (`push` closes with code 0, "done"). Resumes on the caller's executor.
asio::awaitable<platform::error::Result<std::string>> send_offer(
    corvane::Connection connection, Offer offer, platform::async::Clock* clock = &platform::async::Clock::real());

}  // namespace core::signal

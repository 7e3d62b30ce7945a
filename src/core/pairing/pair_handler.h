#pragma once
// The answering side of the pairing protocol (ALPN "kestrune/pair/1"; messages in pair_messages.h):
// one connection, one bidirectional stream, one `PairRequest` in and one `PairReply` out.
//
// A request whose nonce matches the code in `SHOWN_PAIRING_CODE` (shown_pairing_code.h) before it
// expires stores the requester as a contact of kind "device", reports a `PairedDevice` on the code's
// channel and gets the shown name and address code back. The code stays valid: every device that
// presents it before it expires pairs.
//
// Per connection the handler holds at most the request (16 KiB) and the reply. Its waits are bounded:
// the request must be complete within 20 s of the handshake (else the connection is closed without a
// reply: a requester that never finishes cannot keep one of the endpoint's server connections), and
// after the reply it waits at most 10 s for the requester's close.

#include <chrono>

#include "core/pairing/pairing_error.h"
#include "core/pairing/shown_pairing_code.h"
#include "corvane/connection.h"
#include "corvane/endpoint_error.h"
#include "corvane/protocol/protocol_handler.h"
#include "platform/async/clock.h"

namespace core::pairing {

namespace asio = platform::async::asio;

inline constexpr std::chrono::seconds kPairRequestTimeout{20};
inline constexpr std::chrono::seconds kPairCloseWait{10};

// The clocks of a handler: `clock` bounds its waits, `wall_clock` is what `expires_at` is compared
// with; `slot` is the shown code it consults. All must outlive every handler call.
struct PairHandlerOptions {
  platform::async::Clock* clock = &platform::async::Clock::real();
  WallClock wall_clock = real_wall_clock();
  ShownPairingCodeSlot* slot = &SHOWN_PAIRING_CODE;
};

// Serves one exchange on `connection` to its end: success also for a refusal that was replied to
// ("no pairing code is being shown on that device", "that pairing code has expired — show a fresh
// QR"). Errors, after which no reply was written:
//   Passed          the stream was not accepted or read, the request was over 16,384 bytes, the
//                   database path or the contact write failed, the reply could not be written
//   BadRequest      "bad pairing request": not a `PairRequest` (cause: the JSON reader's error)
//   RequestTimeout  "pairing request not received in time": the request was not complete 20 s after
//                   the call; the connection has been closed
// The contact write runs on the blocking pool; waiting for room in the code's channel is part of the
// exchange (the reply follows it). Resumes on the caller's executor; cancelled at any wait, it leaves
// nothing behind but what it stored already.
asio::awaitable<PairingResult<void>> handle_pair_request(corvane::Connection connection, PairHandlerOptions options);

// handle_pair_request for the router: a failure becomes AcceptError::user carrying only the failure's
// outermost text.
asio::awaitable<platform::error::Result<void, corvane::AcceptError>> pair_handler_accept(corvane::Connection connection,
                                                                                         PairHandlerOptions options);

// The protocol handler of "kestrune/pair/1"; its debug text is "PairHandler". Handshakes are awaited by
// the default; shutdown has nothing to do.
class PairHandler final : public corvane::protocol::ProtocolHandler {
 public:
  PairHandler() = default;
  explicit PairHandler(PairHandlerOptions options) : options_(std::move(options)) {}

  std::string debug() const override { return "PairHandler"; }
  asio::awaitable<platform::error::Result<void, corvane::AcceptError>> accept(
      corvane::Connection connection) const override {
    return pair_handler_accept(std::move(connection), options_);
  }

 private:
  PairHandlerOptions options_;
};

}  // namespace core::pairing

#pragma once
// The sending side of a push: `push_offer` shares a file or folder as `send` does, offers it to one
// recipient on the offer protocol and hands back the share, which keeps serving while the recipient
// downloads by the offer's ticket. A recipient that cannot be reached within 15 s gets the offer
// parked in the web service's mailbox instead (mailbox.h). Prints nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/share.h"
#include "core/signal/offer.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace core::signal {

inline constexpr std::chrono::seconds kPushConnectTimeout{15};

struct PushAccepted {};
struct PushParked {};
struct PushAnswered {
  std::string reply;  // the recipient's text, decoded lossily and untrimmed
};
using PushOutcome = std::variant<PushAccepted, PushParked, PushAnswered>;

struct PushResult {
  Share share;
  PushOutcome outcome;
  std::string label;  // the contact's name as stored, else the typed text trimmed
};

// The offer for `share` of the path as typed: its last typed component ("file" when it has none),
// the share's size, count, kind and ticket, and `note` after clean_note.
Offer push_offer_message(const std::filesystem::path& typed, const Share& share, const std::optional<std::string>& note);

// Resolves `to` (resolve_recipient), shares `path` (share_path), builds the offer, connects on the
// share's endpoint with the offer ALPN within 15 s and exchanges it (send_offer), closing the
// connection with code 0 and "done". A failed or late connect parks the offer for the recipient's
// hex ID (park_offer, on the blocking pool); the connect error is not kept. Errors: the resolver's
// (nothing shared), share_path's, "recipient unreachable and offline delivery failed" (park_offer's
// error as its cause), send_offer's. On an error the share is released again (its row "stopped").
platform::async::asio::awaitable<platform::error::Result<PushResult>> push_offer(
    std::filesystem::path path, std::string to, std::optional<std::string> note,
    platform::async::Clock* clock = &platform::async::Clock::real());

}  // namespace core::signal

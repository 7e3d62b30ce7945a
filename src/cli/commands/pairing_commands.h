#pragma once
// What `kestrune qr` and `kestrune scan` share: the endpoint a pairing runs on, the lines of the
// inbox events, and the code `qr` puts on screen (apart from the command so that it can be tried on
// an injected wall clock and slot).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/pairing/shown_pairing_code.h"
#include "core/signal/offer_decision.h"
#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli::commands {

// How long a pairing endpoint of its own is given to come online before the command goes on.
inline constexpr std::chrono::seconds kPairingOnlineWait{10};
// The shortest validity a shown code gets, whatever `--ttl` asked for.
inline constexpr std::uint64_t kMinCodeValiditySeconds = 30;

// The endpoint to pair on: the registered inbox endpoint, or one bound here (the device's identity),
// given at most 10 s to come online and serving only "kestrune/pair/1" through its own router.
struct PairingEndpoint {
  corvane::Endpoint endpoint;
  std::optional<corvane::protocol::ProtocolRouter> own_router;  // set when bound here
};
// Errors: bind_endpoint's. Must run on a runtime task.
platform::async::asio::awaitable<platform::error::Result<PairingEndpoint>> pairing_endpoint();

// The code on screen. Releasing it empties the slot when it still holds this code's nonce, then stops
// the router of its own endpoint, if any.
struct ShownPairing {
  std::string code;     // "kspair1:..."
  std::string qr_text;  // the terminal rendering of the code's QR code
  std::string name;
  std::string nonce;
  // Declared in this order so that dropping the whole releases the guard before the router.
  std::optional<PairingEndpoint> own;  // the endpoint bound for the code, when it is not the inbox's
  std::optional<core::pairing::PairingCodeGuard> guard;

  void release() {
    guard.reset();
    own.reset();
  }
};

struct ShownCode {
  ShownPairing shown;
  platform::async::Receiver<core::pairing::PairedDevice> paired;  // one message per device paired
};

// A fresh code for `name` and the address `address_code`, valid until the wall clock's now plus the
// larger of `ttl_seconds` and 30 s (saturating), stored into `slot` in place of any earlier one.
// Error: "could not build a QR code" (the encoder's message as its cause).
platform::error::Result<ShownCode> show_pairing_code(std::string name, std::string address_code,
                                                     std::uint64_t ttl_seconds,
                                                     const core::pairing::WallClock& wall_clock,
                                                     core::pairing::ShownPairingCodeSlot& slot);

// The line of an inbox event while a pairing command runs, peers' texts through terminal_safe. The
// incoming line's form differs: `qr` says "→ {sender} is sending '{name}' ({size})…", `scan` says
// "→ {sender}: '{name}'…".
enum class IncomingForm { Qr, Scan };
std::string pairing_event_line(const core::signal::InboxEvent& event, IncomingForm form);

}  // namespace cli::commands

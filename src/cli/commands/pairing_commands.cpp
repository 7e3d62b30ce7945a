/*
 * Supplies the pieces a pairing command joins together. The endpoint comes first, because its
 * address goes into the code that is then shown. Showing a code splits a channel in two: the
 * sending half waits in the slot beside the nonce, and the receiving half goes back to the caller,
 * whose loop reports each paired device. Inbox events arriving in that loop are turned into text
 * here and printed by the caller.
 */
#include "cli/commands/pairing_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "cli/saturating_time.h"
#include "core/device_endpoint.h"
#include "core/pairing/pair_handler.h"
#include "core/pairing/pair_messages.h"
#include "core/pairing/pairing_code.h"
#include "core/signal/address_code.h"
#include "core/signal/inbox.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/qr/qr_code.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

namespace async = platform::async;
using platform::error::Error;
using platform::error::Result;
using platform::text::format_size;
using platform::text::terminal_safe;

async::asio::awaitable<Result<PairingEndpoint>> pairing_endpoint() {
  // An empty router tells the caller that the endpoint belongs to the inbox, so releasing the
  // pairing stops nothing the inbox still uses.
  if (auto inbox = core::signal::current_inbox_endpoint()) co_return PairingEndpoint{std::move(*inbox), std::nullopt};
  auto bind_op = core::bind_endpoint(*async::Runtime::current());
  auto bound = co_await std::move(bind_op);
  if (!bound) co_return tl::unexpected(std::move(bound.error()));
  corvane::Endpoint endpoint = std::move(*bound);
  {
    auto online = async::timeout(async::Clock::real(), kPairingOnlineWait, endpoint.online());
    (void)co_await std::move(online);  // out of time is no failure: pairing goes on
  }
  // Built after the online wait, so an endpoint bound here answers pairing requests only from this
  // point on, whether or not it came online.
  corvane::protocol::ProtocolRouterBuilder builder(endpoint);
  builder.add_handler(std::string(core::pairing::kPairAlpn), std::make_unique<core::pairing::PairHandler>());
  co_return PairingEndpoint{std::move(endpoint), std::move(builder).spawn()};
}

Result<ShownCode> show_pairing_code(std::string name, std::string address_code, std::uint64_t ttl_seconds,
                                    const core::pairing::WallClock& wall_clock,
                                    core::pairing::ShownPairingCodeSlot& slot) {
  std::string nonce = core::pairing::new_pairing_nonce();
  std::string code = core::pairing::make_pairing_code(core::pairing::QrPayload{
      core::pairing::kQrPayloadVersion, name, address_code, nonce});
  // Rendered before the slot is touched, so a code that cannot be drawn leaves an earlier one in
  // place.
  auto rendered = platform::qr::render_qr_svg(code);
  if (!rendered) return tl::unexpected(Error(std::move(rendered.error())));

  auto [paired_tx, paired_rx] = async::channel<core::pairing::PairedDevice>(core::pairing::kPairedDeviceChannelCapacity);
  // A ttl of 5 gives 30 seconds and a ttl of 120 gives 120.
  const auto expires_at = saturating_add_seconds(wall_clock(), std::max(ttl_seconds, kMinCodeValiditySeconds));
  // Nonce, name and address are copied because the code was built from the same values and the
  // result below still needs the first two. The sender is moved, so the receiver sees its channel
  // end once the slot lets go of this entry.
  core::pairing::PairingCodeGuard guard =
      slot.store(core::pairing::ShownPairingCode{nonce, name, address_code, std::move(paired_tx), expires_at});

  ShownCode out{ShownPairing{std::move(code), std::move(rendered->terminal), std::move(name), std::move(nonce),
                             std::nullopt, std::nullopt},
                std::move(paired_rx)};
  // The guard travels with the shown code, so the slot entry lasts as long as the caller keeps it.
  // The endpoint field stays empty here for the caller to fill when it bound its own.
  out.shown.guard.emplace(std::move(guard));
  return out;
}

namespace {

// Needs one overload for each kind of event, or the visit below does not compile. Only the
// incoming line depends on the form.
struct PairingEventLine {
  IncomingForm form;
  std::string operator()(const core::signal::InboxEvent::Incoming& e) const {
    if (form == IncomingForm::Qr) {
      return fmt::format("\xE2\x86\x92 {} is sending '{}' ({})\xE2\x80\xA6\n", terminal_safe(e.from),
                         terminal_safe(e.name), format_size(e.size));
    }
    return fmt::format("\xE2\x86\x92 {}: '{}'\xE2\x80\xA6\n", terminal_safe(e.from), terminal_safe(e.name));
  }
  std::string operator()(const core::signal::InboxEvent::RejectedUnknown& e) const {
    return fmt::format("\xE2\x9C\x98 rejected '{}' from unknown device {}\n", terminal_safe(e.name),
                       terminal_safe(e.peer));
  }
  std::string operator()(const core::signal::InboxEvent::RejectedTooLarge& e) const {
    return fmt::format("\xE2\x9C\x98 rejected '{}' from {} ({}) \xE2\x80\x94 over the {} MB auto-accept limit\n",
                       terminal_safe(e.name), terminal_safe(e.from), format_size(e.size), e.limit_mb);
  }
  std::string operator()(const core::signal::InboxEvent::Saved& e) const {
    return fmt::format("\xE2\x9C\x94 '{}' from {} ({}) \xE2\x86\x92 {}\n", terminal_safe(e.name), terminal_safe(e.from),
                       format_size(e.size), terminal_safe(e.path));
  }
  std::string operator()(const core::signal::InboxEvent::Failed& e) const {
    return fmt::format("\xE2\x9C\x98 '{}' failed: {}\n", terminal_safe(e.name), terminal_safe(e.error));
  }
};

}  // namespace

std::string pairing_event_line(const core::signal::InboxEvent& event, IncomingForm form) {
  return std::visit(PairingEventLine{form}, event.value);
}

}  // namespace cli::commands

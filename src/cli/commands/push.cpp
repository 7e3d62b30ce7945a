// `kestrune push PATH --to NAME`: shares PATH, offers it to one contact or device and serves it
// until Ctrl-C once the offer was accepted or parked; a refusal ends the share at once. The label and
// the reply come from the recipient (a contact's name was given at pairing), so both are shown
// through terminal_safe.

#include <cstdio>
#include <optional>
#include <utility>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "core/signal/push.h"
#include "platform/async/ctrl_c.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

namespace cli::commands {

platform::async::asio::awaitable<Result<void>> run(CliCommand::Push args) {
  print_to(stderr, "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 pushing '{}' to {}...\n",
           platform::text::utf8_lossy(args.path.string()), args.to);
  std::fflush(stderr);
  auto push_op = core::signal::push_offer(args.path, args.to, args.note);
  auto pushed = co_await std::move(push_op);
  if (!pushed) co_return tl::unexpected(std::move(pushed.error()));
  std::optional<core::Share> share(std::move(pushed->share));
  const std::string label = platform::text::terminal_safe(pushed->label);

  if (const auto* answered = std::get_if<core::signal::PushAnswered>(&pushed->outcome)) {
    print_to(stderr, "\xE2\x9C\x98 {} answered: {}\n", label, platform::text::terminal_safe(answered->reply));
    std::fflush(stderr);
    share.reset();
    co_return Result<void>{};
  }
  // Armed before the line that invites it, so a Ctrl-C after that line always stops us cleanly.
  std::optional<platform::async::CtrlC> ctrl_c(std::in_place, co_await platform::async::asio::this_coro::executor);
  if (std::holds_alternative<core::signal::PushAccepted>(pushed->outcome)) {
    print_to(stderr, "\xE2\x9C\x94 {} accepted \xE2\x80\x94 they're downloading now.\n", label);
    print_to(stderr, "  ({} , {})\n", share->hash, platform::text::format_size(share->size));
    print_to(stderr, "  Keeping the connection open. Press Ctrl-C once they're done.\n");
  } else {
    print_to(stderr, "\xF0\x9F\x93\xA6 {} is offline \xE2\x80\x94 offer parked in the cloud mailbox (72 h).\n", label);
    print_to(stderr, "  Keep this running (or run it again later): the file itself transfers\n");
    print_to(stderr, "  device-to-device the moment they come online. Ctrl-C to stop.\n");
  }
  std::fflush(stderr);
  {
    auto wait = ctrl_c->wait();
    co_await std::move(wait);
  }
  ctrl_c.reset();  // a second Ctrl-C while winding down ends the process
  share.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

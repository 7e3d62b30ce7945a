// `kestrune qr`: opens the inbox, shows a fresh pairing code as a QR code and as text, and serves
// until Ctrl-C, with one line for every device that pairs and every push that arrives. The QR code
// and the code text go to standard output, every other line to standard error. Names from the other
// device (its request's name, offered names, contact names) are shown through terminal_safe.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/commands/inbox_folder.h"
#include "cli/commands/pairing_commands.h"
#include "cli/commands/print.h"
#include "core/settings.h"
#include "core/signal/address_code.h"
#include "core/signal/inbox.h"
#include "platform/async/ctrl_c.h"
#include "platform/async/select.h"
#include "platform/error/io_error.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

namespace async = platform::async;
using platform::error::Error;

platform::async::asio::awaitable<Result<void>> run(CliCommand::Qr args) {
  auto start_op = start_listener_in(args.out);
  auto started = co_await std::move(start_op);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  // Released in this order on every way out: the pairing receiver, the shown code, the event
  // receiver, the listener (declared in the opposite order).
  std::optional<core::signal::InboxListener> listener(std::move(*started));
  std::optional<async::Receiver<core::signal::InboxEvent>> events(std::move(listener->events));
  std::optional<ShownPairing> shown;
  std::optional<async::Receiver<core::pairing::PairedDevice>> paired;

  auto name = core::device_friendly_name();
  if (!name) co_return tl::unexpected(Error(std::move(name.error())));

  std::optional<PairingEndpoint> own;
  std::optional<corvane::Endpoint> endpoint = core::signal::current_inbox_endpoint();
  if (!endpoint) {
    auto bind_op = pairing_endpoint();
    auto bound = co_await std::move(bind_op);
    if (!bound) co_return tl::unexpected(std::move(bound.error()));
    endpoint = bound->endpoint;
    own.emplace(std::move(*bound));
  }
  const std::string address_code = core::signal::make_address_code(endpoint->addr());
  auto made = show_pairing_code(*name, address_code, args.ttl, core::pairing::real_wall_clock(),
                                core::pairing::SHOWN_PAIRING_CODE);
  if (!made) co_return tl::unexpected(std::move(made.error()));
  shown.emplace(std::move(made->shown));
  if (own) shown->own.emplace(std::move(*own));
  paired.emplace(std::move(made->paired));

  // Armed before the code is out, so a Ctrl-C from someone who has it is always ours.
  std::optional<async::CtrlC> ctrl_c(std::in_place, co_await async::asio::this_coro::executor);
  if (args.raw) {
    print_to(stdout, "{}\n", shown->code);
  } else {
    print_to(stderr, "\xE2\x9A\xA1 Pair a device \xE2\x80\x94 scan this with Kestrune on your phone:\n\n");
    print_to(stderr, "\n");
    std::fflush(stderr);
    print_to(stdout, "{}\n", shown->qr_text);
    std::fflush(stdout);
    print_to(stderr, "  This device : {}\n", platform::text::terminal_safe(shown->name));
    print_to(stderr, "  Or paste this code on the other device (kestrune scan <code>):\n");
    std::fflush(stderr);
    print_to(stdout, "{}\n", shown->code);
    std::fflush(stdout);
    print_to(stderr, "\n");
    print_to(stderr, "  Valid for {}s. Ctrl-C when you're done.\n", args.ttl);
  }
  std::fflush(stdout);
  std::fflush(stderr);

  {
    for (;;) {
      auto wait = async::select(async::SelectOrder::Random, *ctrl_c, *paired, *events);
      auto ready = co_await std::move(wait);
      if (ready.index() == 0) {
        print_to(stderr, "\nPairing code closed.\n");
        std::fflush(stderr);
        break;
      }
      if (ready.index() == 1) {
        auto& device = std::get<1>(ready);
        if (!device) break;  // a request after the expiry emptied the slot
        const std::string who = platform::text::terminal_safe(device->name);
        print_to(stderr, "\xE2\x9C\x94 Paired with '{}' \xE2\x80\x94 it can now send you files directly.\n", who);
        print_to(stderr, "  Send to it with:  kestrune push <file> --to \"{}\"\n", who);
        std::fflush(stderr);
        continue;
      }
      auto& event = std::get<2>(ready);
      if (!event) break;  // every sender is gone
      print_to(stderr, "{}", pairing_event_line(*event, IncomingForm::Qr));
      std::fflush(stderr);
    }
  }
  ctrl_c.reset();  // a second Ctrl-C while winding down ends the process
  paired.reset();
  shown.reset();
  events.reset();
  listener.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

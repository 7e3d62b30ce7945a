// `kestrune scan CODE`: opens the inbox, pairs with the device showing CODE (request_pairing) and
// stores it as one of the user's own devices; with `--wait`, keeps the inbox open and prints a line for
// every push until Ctrl-C. Prints nothing while it pairs and nothing on standard output. The other
// device's name and the names in event lines are shown through terminal_safe; its refusal text
// becomes the error, which the report shows terminal-safe.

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
#include "core/contacts.h"
#include "core/data_dir.h"
#include "core/pairing/pairing_code.h"
#include "core/pairing/request_pairing.h"
#include "core/settings.h"
#include "core/signal/address_code.h"
#include "core/signal/inbox.h"
#include "platform/async/ctrl_c.h"
#include "platform/async/select.h"
#include "platform/error/io_error.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

namespace cli::commands {

namespace async = platform::async;
using platform::error::Error;

namespace {

// Steps 3 to 15: the name stored for the other device.
async::asio::awaitable<Result<std::string>> pair_with(std::string payload) {
  auto code = core::pairing::parse_pairing_code(payload);
  if (!code) co_return tl::unexpected(Error(std::move(code.error())));
  auto showing = core::signal::parse_device_address(code->a);
  if (!showing) {
    co_return tl::unexpected(platform::error::context("pairing code carries a bad address", std::move(showing.error())));
  }
  auto name = core::device_friendly_name();
  if (!name) co_return tl::unexpected(Error(std::move(name.error())));

  // Lives until the pairing is over (its own router, when it has one, answers pairing requests
  // meanwhile).
  auto endpoint_op = pairing_endpoint();
  auto endpoint = co_await std::move(endpoint_op);
  if (!endpoint) co_return tl::unexpected(std::move(endpoint.error()));
  core::pairing::PairRequest request{*name, core::signal::make_address_code(endpoint->endpoint.addr()), code->k};

  auto exchange_op = core::pairing::request_pairing(endpoint->endpoint, std::move(*showing), std::move(request));
  auto exchange = co_await std::move(exchange_op);
  if (!exchange) co_return tl::unexpected(Error(std::move(exchange.error())));
  const core::pairing::PairReply& reply = exchange->reply;
  if (!reply.ok) co_return tl::unexpected(Error(core::pairing::pair_declined_text(reply.error)));

  const std::string device = core::signal::check_peer_address(reply.addr, exchange->remote_id);
  auto db = core::history_db_path();
  if (!db) co_return tl::unexpected(Error(std::move(db.error())));
  auto stored = core::upsert_contact(*db, reply.name, device, "device");
  if (!stored) co_return tl::unexpected(Error(std::move(stored.error())));
  co_return reply.name;
}

}  // namespace

platform::async::asio::awaitable<Result<void>> run(CliCommand::Scan args) {
  auto start_op = start_listener_in(args.out);
  auto started = co_await std::move(start_op);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  // Released on every way out: the event receiver, then the listener.
  std::optional<core::signal::InboxListener> listener(std::move(*started));
  std::optional<async::Receiver<core::signal::InboxEvent>> events(std::move(listener->events));

  auto pair_op = pair_with(std::move(args.payload));
  auto paired = co_await std::move(pair_op);
  if (!paired) co_return tl::unexpected(std::move(paired.error()));

  const std::string who = platform::text::terminal_safe(*paired);
  print_to(stderr, "\xE2\x9C\x94 Paired with '{}' \xE2\x80\x94 both devices now trust each other.\n", who);
  print_to(stderr, "  Send to it with:  kestrune push <file> --to \"{}\"\n", who);
  if (!args.wait) {
    std::fflush(stderr);
    co_return Result<void>{};
  }
  // Armed before the line that invites it, so a Ctrl-C after that line always stops us cleanly.
  std::optional<async::CtrlC> ctrl_c(std::in_place, co_await async::asio::this_coro::executor);
  print_to(stderr, "  Listening for incoming files in {}/ \xE2\x80\x94 Ctrl-C to stop.\n",
           platform::text::utf8_lossy(args.out.string()));
  std::fflush(stderr);
  {
    for (;;) {
      auto wait = async::select(async::SelectOrder::Random, *ctrl_c, *events);
      auto ready = co_await std::move(wait);
      if (ready.index() == 0) break;
      auto& event = std::get<1>(ready);
      if (!event) break;
      print_to(stderr, "{}", pairing_event_line(*event, IncomingForm::Scan));
      std::fflush(stderr);
    }
  }
  ctrl_c.reset();  // a second Ctrl-C while winding down ends the process
  events.reset();
  listener.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

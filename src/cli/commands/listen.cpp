// `kestrune listen`: keeps the inbox open (core/signal/inbox.h) and prints one line for every offer
// and download it reports, until Ctrl-C. Names, contact names, device IDs and errors came from peers
// or a mailbox and are shown through terminal_safe; the note, already cleaned of every control
// character but the line feed, is shown as it is so its lines continue below.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "cli/commands/commands.h"
#include "cli/commands/inbox_folder.h"
#include "cli/commands/print.h"
#include "core/signal/inbox.h"
#include "platform/async/ctrl_c.h"
#include "platform/async/select.h"
#include "platform/error/io_error.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

namespace cli::commands {
namespace {

using core::signal::InboxEvent;
using platform::text::format_size;
using platform::text::terminal_safe;

struct EventLine {
  void operator()(const InboxEvent::Incoming& e) const {
    print_to(stderr, "\xE2\x86\x92 {} is sending '{}' ({}) \xE2\x80\x94 downloading...\n", terminal_safe(e.from),
             terminal_safe(e.name), format_size(e.size));
    if (e.note) print_to(stderr, "  \xF0\x9F\x92\xAC \xE2\x80\x9C{}\xE2\x80\x9D\n", *e.note);
  }
  void operator()(const InboxEvent::RejectedUnknown& e) const {
    print_to(stderr, "\xE2\x9C\x98 rejected '{}' from unknown device {} (not in contacts)\n", terminal_safe(e.name),
             terminal_safe(e.peer));
  }
  void operator()(const InboxEvent::RejectedTooLarge& e) const {
    print_to(stderr, "\xE2\x9C\x98 rejected '{}' from {} ({}) \xE2\x80\x94 over the {} MB auto-accept limit\n",
             terminal_safe(e.name), terminal_safe(e.from), format_size(e.size), e.limit_mb);
  }
  void operator()(const InboxEvent::Saved& e) const {
    print_to(stderr, "\xE2\x9C\x94 '{}' from {} ({}) \xE2\x86\x92 {}\n", terminal_safe(e.name), terminal_safe(e.from),
             format_size(e.size), terminal_safe(e.path));
  }
  void operator()(const InboxEvent::Failed& e) const {
    print_to(stderr, "\xE2\x9C\x98 '{}' failed: {}\n", terminal_safe(e.name), terminal_safe(e.error));
  }
};

}  // namespace

platform::async::asio::awaitable<Result<void>> run(CliCommand::Listen args) {
  auto start_op = start_listener_in(args.out);
  auto started = co_await std::move(start_op);
  if (!started) co_return tl::unexpected(std::move(started.error()));
  std::optional<core::signal::InboxListener> listener(std::move(*started));

  // Armed before the line that invites it, so a Ctrl-C after that line always stops us cleanly.
  std::optional<platform::async::CtrlC> ctrl_c(std::in_place, co_await platform::async::asio::this_coro::executor);
  print_to(stderr, "\xE2\x9A\xA1 Kestrune inbox \xE2\x80\x94 listening for pushes from your contacts.\n");
  print_to(stderr, "\n");
  print_to(stderr, "  Device ID    : {}\n", listener->endpoint_id);
  print_to(stderr, "  Address code : {}\n", listener->address_code);
  print_to(stderr, "\n");
  print_to(stderr, "  Incoming files land in {}/ \xE2\x80\x94 Ctrl-C to stop.\n",
           platform::text::utf8_lossy(args.out.string()));
  std::fflush(stderr);

  {
    for (;;) {
      auto wait = platform::async::select(platform::async::SelectOrder::Random, *ctrl_c, listener->events);
      auto ready = co_await std::move(wait);
      if (ready.index() == 0) {
        print_to(stderr, "\n");
        print_to(stderr, "Inbox closed.\n");
        std::fflush(stderr);
        break;
      }
      auto& event = std::get<1>(ready);
      if (!event) break;  // every sender is gone
      std::visit(EventLine{}, event->value);
      std::fflush(stderr);
    }
  }
  ctrl_c.reset();  // a second Ctrl-C while winding down ends the process
  listener.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

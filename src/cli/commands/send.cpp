// `kestrune send FILE`: shares a file or folder and serves it until Ctrl-C. The ticket goes to
// standard output alone (flushed at once, so a script reads it while the command serves) and inside
// the instructions on standard error. A ticket that cannot be written (a full disk, a closed
// descriptor; not a reader that hung up) ends the share at once with that write's error.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "cli/commands/send_names.h"
#include "core/share.h"
#include "platform/async/ctrl_c.h"
#include "platform/text/format_size.h"

namespace cli::commands {

platform::async::asio::awaitable<Result<void>> run(CliCommand::Send args) {
  const std::string name = send_display_name(args.file);
  print_to(stderr, "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 preparing '{}' (hashing with BLAKE3)...\n", name);
  std::fflush(stderr);
  auto share_op = core::share_path(args.file);
  auto shared = co_await std::move(share_op);
  if (!shared) co_return tl::unexpected(std::move(shared.error()));
  std::optional<core::Share> share(std::move(*shared));
  // Armed before the ticket is out: a Ctrl-C from a reader who has it stops the share cleanly,
  // however soon it comes.
  std::optional<platform::async::CtrlC> ctrl_c(std::in_place, co_await platform::async::asio::this_coro::executor);

  const std::string size = platform::text::format_size(share->size);
  print_to(stderr, "\n");
  if (share->is_folder) {
    print_to(stderr, "  Folder : {}/ \xE2\x80\x94 {} files ({})\n", name, share->file_count, size);
  } else {
    print_to(stderr, "  File   : {} ({})\n", name, size);
  }
  print_to(stderr, "  Hash   : {}\n", share->hash);
  print_to(stderr, "\n");
  print_to(stderr, "  Give this ticket to the recipient. On their device:\n");
  print_to(stderr, "\n");
  print_to(stderr, "      kestrune receive {}\n", share->ticket);
  print_to(stderr, "\n");
  std::fflush(stderr);
  print_to(stdout, "{}\n", share->ticket);
  // A ticket that did not get out leaves nobody able to fetch: the share ends here, with the
  // write's own error, rather than serving until Ctrl-C.
  if (std::optional<std::string> lost = finish_standard_output()) {
    share.reset();
    co_return tl::unexpected(platform::error::Error(*lost));
  }
  print_to(stderr, "  Serving peer-to-peer. Press Ctrl-C to stop sharing.\n");
  std::fflush(stderr);

  {
    auto wait = ctrl_c->wait();
    co_await std::move(wait);
  }
  ctrl_c.reset();  // a second Ctrl-C while winding down ends the process
  print_to(stderr, "\n");
  print_to(stderr, "Stopped sharing.\n");
  std::fflush(stderr);
  share.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

// `kestrune web FILE`: shares the file as `send` does, registers its ticket with the gateway, waits
// while the gateway pulls it from this device and prints the browser link once the gateway holds a
// copy. Everything goes to standard error. The share is ended on every way out once it exists; the
// link stays registered after a failure.

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "cli/commands/send_names.h"
#include "cli/commands/web_poll.h"
#include "core/share.h"
#include "platform/async/spawn_blocking.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

using platform::async::asio::awaitable;
using platform::error::Error;

awaitable<Result<core::cloud::WebLinkStatus>> wait_for_web_link(platform::async::Clock& clock,
                                                               platform::async::Clock::TimePoint deadline,
                                                               WebStatusCheck check) {
  for (;;) {
    if (clock.now() >= deadline) {
      co_return tl::unexpected(
          Error("gave up waiting for the gateway \xE2\x80\x94 the link may still complete; check it in a browser"));
    }
    auto checking = check();
    auto answer = co_await std::move(checking);
    if (!answer) co_return tl::unexpected(std::move(answer.error()));
    if (answer->status == core::cloud::kWebLinkReady) co_return std::move(*answer);
    if (answer->status == core::cloud::kWebLinkError) co_return tl::unexpected(Error("the gateway could not fetch the file"));
    if (answer->status == core::cloud::kWebLinkExpired) {
      co_return tl::unexpected(Error("the link expired before the upload finished"));
    }
    co_await platform::async::sleep_for(clock, kWebPollInterval);
  }
}

awaitable<Result<void>> run(CliCommand::Web args) {
  const std::string name = send_display_name(args.path);
  print_to(stderr, "\xE2\x9A\xA1 Kestrune \xE2\x80\x94 preparing a browser link for '{}'...\n",
           platform::text::terminal_safe(name));
  std::fflush(stderr);
  auto share_op = core::share_path(args.path);
  auto shared = co_await std::move(share_op);
  if (!shared) co_return tl::unexpected(std::move(shared.error()));
  // Dropped on every way out from here: serving stops and the history row reads "stopped".
  std::optional<core::Share> share(std::move(*shared));
  if (share->is_folder) co_return tl::unexpected(Error("web links support single files for now (zip the folder first)"));

  auto link = core::cloud::create_web_link(share->ticket, name, args.keep_days, share->size);
  if (!link) co_return tl::unexpected(Error(std::move(link.error())));
  print_to(stderr, "  Registered. The gateway is now pulling the file from this device...\n");
  std::fflush(stderr);

  platform::async::Clock& clock = platform::async::Clock::real();
  const auto deadline = platform::async::deadline_after(clock.now(), kWebGiveUpAfter);
  WebStatusCheck check = [code = link->code]() -> awaitable<Result<core::cloud::WebLinkStatus>> {
    auto job = platform::async::spawn_blocking([code] { return core::cloud::web_link_status(code); });
    auto answer = co_await std::move(job);
    if (!answer) co_return tl::unexpected(Error(std::move(answer.error())));
    co_return std::move(*answer);
  };
  auto waited = wait_for_web_link(clock, deadline, std::move(check));
  auto ready = co_await std::move(waited);
  if (!ready) co_return tl::unexpected(std::move(ready.error()));

  print_to(stderr, "\n");
  print_to(stderr, "  \xE2\x9C\x94 Uploaded to the gateway ({}).\n", platform::text::format_size(ready->size));
  print_to(stderr, "  You can close this now \xE2\x80\x94 the link works for {} days,\n", args.keep_days);
  print_to(stderr, "  even while you're offline.\n");
  print_to(stderr, "\n");
  print_to(stderr, "  Share this link (opens in any browser, no app needed):\n");
  print_to(stderr, "\n");
  // The gateway's text: shown, never obeyed.
  print_to(stderr, "      {}\n", platform::text::terminal_safe(link->url));
  print_to(stderr, "\n");
  std::fflush(stderr);
  share.reset();
  co_return Result<void>{};
}

}  // namespace cli::commands

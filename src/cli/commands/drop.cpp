// `kestrune drop`: opens a browser drop zone (the gateway's drop code, shown as its URL and a QR
// code) and collects what is uploaded into a folder, one pickup two seconds after the last, until the
// code lapses or Ctrl-C revokes it. `--drain` only collects what is already waiting.
//
// Ctrl-C is watched only during the two-second waits; a pickup and the revoke run as jobs on the
// blocking pool, one at a time. Names, URLs and errors come from the gateway and the uploader and
// are shown through terminal_safe.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "cli/saturating_time.h"
#include "core/drops/drops.h"
#include "platform/async/clock.h"
#include "platform/async/ctrl_c.h"
#include "platform/async/select.h"
#include "platform/async/spawn_blocking.h"
#include "platform/error/io_error.h"
#include "platform/qr/qr_code.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

namespace cli::commands {
namespace {

namespace fs = std::filesystem;
using platform::async::asio::awaitable;
using platform::error::Error;
using platform::text::terminal_safe;

constexpr std::chrono::seconds kPickupInterval{2};

struct PickupEntry {
  std::string filename;
  std::uint64_t size = 0;
  Result<fs::path> saved;
};

std::string shown(const fs::path& path) { return terminal_safe(platform::text::utf8_lossy(path.string())); }

// One pickup: the listing, then every listed file in order. Only the listing's failure is the
// pickup's.
Result<std::vector<PickupEntry>> pick_up(const fs::path& out) {
  auto items = core::drops::list_drops();
  if (!items) return tl::unexpected(Error(std::move(items.error())));
  std::vector<PickupEntry> entries;
  for (const core::drops::DropItem& item : *items) {
    entries.push_back(PickupEntry{item.filename, item.size, core::drops::download_drop(item, out)});
  }
  return entries;
}

// Ctrl-C or a two-second timer, both made for this wait; whether Ctrl-C came first.
awaitable<bool> wait_for_ctrl_c_or_pickup(platform::async::Clock& clock) {
  try {
    platform::async::CtrlC ctrl_c(co_await platform::async::asio::this_coro::executor);
    auto timer = platform::async::Deadline::after(clock, kPickupInterval);
    auto ready = co_await platform::async::select(platform::async::SelectOrder::Random, ctrl_c, timer);
    co_return ready.index() == 0;
  } catch (const std::exception&) {
    co_return true;  // a failed Ctrl-C wait counts as Ctrl-C
  }
}

}  // namespace

awaitable<Result<void>> run(CliCommand::Drop args) {
  std::error_code ec;
  fs::create_directories(args.out, ec);
  if (ec) co_return tl::unexpected(Error(platform::error::IoError::from_errno(ec.value(), "")));

  if (args.drain) {
    auto saved = core::drops::drain_drops(args.out);
    if (!saved) co_return tl::unexpected(Error(std::move(saved.error())));
    if (saved->empty()) print_to(stderr, "Nothing waiting.\n");
    for (const fs::path& path : *saved) print_to(stderr, "\xE2\x9C\x94 {}\n", shown(path));
    std::fflush(stderr);
    co_return Result<void>{};
  }

  auto code = core::drops::create_drop_code(args.ttl);
  if (!code) co_return tl::unexpected(Error(std::move(code.error())));
  const std::string url = terminal_safe(code->url);
  if (args.raw) {
    print_to(stdout, "{}\n", url);
    std::fflush(stdout);
  } else {
    auto qr = platform::qr::render_qr_svg(code->url);
    if (!qr) co_return tl::unexpected(Error(std::move(qr.error())));
    print_to(stderr, "\xE2\x9A\xA1 Drop zone open \xE2\x80\x94 anyone can send files to this device from a browser.\n");
    print_to(stderr, "\n");
    std::fflush(stderr);
    print_to(stdout, "{}\n", qr->terminal);
    std::fflush(stdout);
    print_to(stderr, "  Open this on the other machine (no app, no account needed):\n");
    print_to(stderr, "\n");
    print_to(stderr, "      {}\n", url);
    print_to(stderr, "\n");
    print_to(stderr, "  Open for {} minutes. Files land in {}/ \xE2\x80\x94 Ctrl-C to stop.\n", code->expires_in / 60,
             shown(args.out));
    print_to(stderr, "  Note: this path relays through the gateway, so it isn't end-to-end\n");
    print_to(stderr, "  encrypted the way app-to-app transfers are. The server copy is\n");
    print_to(stderr, "  encrypted at rest and deleted as soon as this device has the file.\n");
    print_to(stderr, "\n");
    std::fflush(stderr);
  }

  platform::async::Clock& clock = platform::async::Clock::real();
  const auto deadline = saturating_add_seconds_at_least_zero(clock.now(), code->expires_in);
  for (;;) {
    auto waited = wait_for_ctrl_c_or_pickup(clock);
    if (co_await std::move(waited)) {
      try {
        auto revoke = platform::async::spawn_blocking([c = code->code] { return core::drops::revoke_drop_code(c); });
        (void)co_await std::move(revoke);
      } catch (const std::exception&) {
        // The code lapses on its own.
      }
      print_to(stderr, "\n");
      print_to(stderr, "Drop zone closed.\n");
      std::fflush(stderr);
      co_return Result<void>{};
    }

    Result<std::vector<PickupEntry>> picked = tl::unexpected(Error("the pickup did not run"));
    try {
      auto job = platform::async::spawn_blocking([out = args.out] { return pick_up(out); });
      picked = co_await std::move(job);
    } catch (const std::exception& e) {
      picked = tl::unexpected(Error(std::string("the pickup failed: ") + e.what()));
    }
    if (!picked) co_return tl::unexpected(std::move(picked.error()));
    for (const PickupEntry& entry : *picked) {
      if (entry.saved) {
        print_to(stderr, "\xE2\x9C\x94 '{}' ({}) \xE2\x86\x92 {}\n", terminal_safe(entry.filename),
                 platform::text::format_size(entry.size), shown(*entry.saved));
      } else {
        print_to(stderr, "\xE2\x9C\x98 '{}' failed: {}\n", terminal_safe(entry.filename),
                 terminal_safe(entry.saved.error().chain()));
      }
    }
    std::fflush(stderr);
    if (clock.now() > deadline) {
      print_to(stderr, "The drop link has expired. Run 'kestrune drop' again for a fresh one.\n");
      std::fflush(stderr);
      co_return Result<void>{};
    }
  }
}

}  // namespace cli::commands

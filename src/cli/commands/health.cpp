// health: storage insights for one folder, printed after a read-only scan on the blocking pool.

#include <limits>

#include "cli/commands/commands.h"
#include "cli/commands/print.h"
#include "core/health.h"
#include "platform/async/spawn_blocking.h"
#include "core/text_util.h"
#include "platform/text/format_size.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {
namespace {

constexpr std::uint64_t kMiB = 1048576;
// 100 MiB (100 × 1048576): the verdict changes its wording once the freeable bytes reach this.
constexpr std::uint64_t kRealSpace = 104857600;

std::string size_text(std::uint64_t bytes) { return platform::text::format_size(bytes); }

// Paths come from the file system: shown, never obeyed.
using platform::text::terminal_safe;

}  // namespace

platform::async::asio::awaitable<Result<void>> run(CliCommand::Health args) {
  print_to(stderr, "⚡ Storage insights — scanning {} (one pass, on demand)...\n",
           terminal_safe(args.path.native()));
  // Pushes the notice out before the wait, since the scan may take a while.
  std::fflush(stderr);
  // The budget in bytes saturates; a budget of 0 MiB skips the duplicate pass.
  std::uint64_t budget = args.dup_budget_mb > std::numeric_limits<std::uint64_t>::max() / kMiB
                             ? std::numeric_limits<std::uint64_t>::max()
                             : args.dup_budget_mb * kMiB;
  // The awaited operation is named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto scan = platform::async::spawn_blocking([path = args.path, top = args.top, budget, skip = args.dup_budget_mb == 0] {
    // Runs on a pool thread and works from the captured copies, not from the coroutine's
    // arguments.
    return core::scan_storage(path, top, budget, skip);
  });
  // Suspends until the report is ready; everything printed below reads from it.
  core::StorageReport r = co_await std::move(scan);

  print_to(stderr, "\n  {} files, {} total\n\n", r.total_files, size_text(r.total_bytes));
  print_to(stderr, "  What's taking the space:\n");
  for (const auto& c : r.categories) {
    // The product is taken in 128 bits because bytes * 100 can exceed 64 bits. Division rounds
    // down, so 2 of 3 bytes gives 66% and the column may add up to less than 100. An empty scan
    // gives 0 instead of dividing by zero.
    unsigned __int128 pct = r.total_bytes == 0 ? 0 : (unsigned __int128)c.bytes * 100 / r.total_bytes;
    print_to(stderr, "    {} {}  ({:>2}%)  {} file(s)\n", core::pad(c.name, 9, true), core::pad(size_text(c.bytes), 10, false),
             static_cast<std::uint64_t>(pct), c.files);
  }
  if (!r.largest.empty()) {
    print_to(stderr, "\n  Largest files:\n");
    for (const auto& f : r.largest) print_to(stderr, "    {}  {}\n", core::pad(size_text(f.bytes), 10, false), terminal_safe(f.path));
  }
  if (!r.duplicates.empty()) {
    print_to(stderr, "\n  Duplicates (BLAKE3-verified — same hash IS the same file): {} group(s), {} reclaimable\n",
             r.duplicates.size(), size_text(r.duplicate_bytes));
    // Lists at most ten groups, though the heading counts them all: with 12 groups it says 12 and
    // two stay unlisted. Within a listed group every path is printed.
    for (std::size_t i = 0; i < r.duplicates.size() && i < 10; ++i) {
      const auto& g = r.duplicates[i];
      print_to(stderr, "    {} × {}:\n", g.paths.size(), size_text(g.size));
      for (const auto& p : g.paths) print_to(stderr, "      {}\n", terminal_safe(p));
    }
  }
  if (!r.reclaimable.empty()) {
    print_to(stderr, "\n  Junk (reported only — nothing was deleted): {} reclaimable\n", size_text(r.reclaimable_bytes));
    // The same limit of ten; the total in the heading comes from the report, not from the rows
    // shown.
    for (std::size_t i = 0; i < r.reclaimable.size() && i < 10; ++i) {
      const auto& j = r.reclaimable[i];
      print_to(stderr, "    {}  {}  — {}\n", core::pad(size_text(j.bytes), 10, false), terminal_safe(j.path), j.reason);
    }
  }
  std::uint64_t freeable = r.duplicate_bytes + r.reclaimable_bytes;
  // An unsigned sum that wraps ends up smaller than either part, so this test catches it and pins
  // the result at the maximum. Without it, a huge total could look tiny and read as fine.
  if (freeable < r.duplicate_bytes) freeable = std::numeric_limits<std::uint64_t>::max();
  // 60 MiB of duplicates plus 50 MiB of junk makes 110 MiB and gives the longer wording, as does
  // exactly 100 MiB.
  print_to(stderr, "\n  Verdict: your device is {}.\n",
           freeable < kRealSpace ? "fine" : "fine — but those items above would free real space");
  co_return Result<void>{};
}

}  // namespace cli::commands

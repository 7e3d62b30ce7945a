// history: the newest rows of the transfer history as a table.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "cli/commands/history_age.h"
#include "platform/text/format_size.h"
#include "core/database.h"
#include "core/text_util.h"
#include "core/transfer_history.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

namespace {
// What another device or a file system supplied is shown, never obeyed; the stored value stays as it is.
using platform::text::terminal_safe;
}  // namespace

Result<void> run(CliCommand::History args) {
  auto rows = core::list_transfers(args.limit);
  if (!rows) return tl::unexpected(rows.error());
  if (rows->empty()) {
    print_to(stderr, "No transfers yet.\n");
    return {};
  }
  print_to(stderr, "⚡ Kestrune — last {} transfer(s):\n\n", rows->size());
  print_to(stderr, "{:<4} {:<8} {:<26} {:>10}  {:<8} WHEN\n", "ID", "DIR", "FILE", "SIZE", "STATUS");
  for (const auto& r : *rows) {
    std::string size = platform::text::format_size(r.size < 0 ? 0 : static_cast<std::uint64_t>(r.size));
    print_to(stdout, "{} {} {} {}  {} {}\n", core::pad(std::to_string(r.id), 4, true),
               core::pad(r.direction == "send" ? "↑ send" : "↓ recv", 8, true),
               core::pad(core::cut_chars(terminal_safe(r.file_name), 24), 26, true), core::pad(size, 10, false),
               core::pad(terminal_safe(r.status), 8, true), age_text(core::unix_now(), r.started_at));
  }
  return {};
}

}  // namespace cli::commands

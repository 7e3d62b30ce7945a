// index and find: indexing a folder for search, and searching the indexed files by name.

#include "cli/commands/print.h"

#include "cli/commands/commands.h"
#include "platform/text/format_size.h"
#include "core/search_index.h"
#include "core/text_util.h"
#include "platform/text/terminal_safe.h"

namespace cli::commands {

Result<void> run(CliCommand::Index args) {
  print_to(stderr, "⚡ Indexing {} ...\n", platform::text::terminal_safe(args.dir.native()));
  std::fflush(stderr);
  auto summary = core::index_folder(args.dir);
  if (!summary) return tl::unexpected(summary.error());
  print_to(stderr, "✔ Indexed {} files ({}) under {}\n", summary->files, platform::text::format_size(summary->bytes),
           platform::text::terminal_safe(summary->root));
  return {};
}

Result<void> run(CliCommand::Find args) {
  auto files = core::find_files(args.query, args.limit);
  if (!files) return tl::unexpected(files.error());
  if (files->empty()) {
    print_to(stderr, "No matches. (Have you indexed a folder? kestrune index <dir>)\n");
    return {};
  }
  std::string out;
  for (const auto& f : *files) {
    std::string size = platform::text::format_size(f.size < 0 ? 0 : static_cast<std::uint64_t>(f.size));
    // Names from the file system are shown, never obeyed; a line feed in one cannot split its row.
    out += core::pad(size, 10, false) + "  " + core::pad(core::cut_chars(platform::text::terminal_safe(f.name), 30), 32, true) +
           " " + platform::text::terminal_safe(f.path) + "\n";
  }
  print_to(stdout, "{}", out);
  return {};
}

}  // namespace cli::commands

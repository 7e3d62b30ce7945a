// Subcommands whose services are not part of this build: each fails with
// "'NAME' is not available in this build yet" (exit status 1) and does nothing else.
//
// To give a subcommand its handler: write commands/<name>.cpp defining its `run` overload (declared in
// commands/commands.h), add that file to src/cli/CMakeLists.txt and delete its line below. Neither the
// grammar nor the dispatch changes.

#include "cli/cli_error.h"
#include "cli/commands/commands.h"

namespace cli::commands {

namespace {
Result<void> unavailable(const char* name) { return tl::unexpected(platform::error::Error(not_available(name))); }
}  // namespace

Result<void> run(CliCommand::Qr) { return unavailable("qr"); }
Result<void> run(CliCommand::Scan) { return unavailable("scan"); }

}  // namespace cli::commands

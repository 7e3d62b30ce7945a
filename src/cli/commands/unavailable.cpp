// Subcommands whose services are not part of this build: each fails with
// "'NAME' is not available in this build yet" (cli_error.h, exit status 1) and does nothing else.
// Every subcommand has its handler now, so no arm is left here.
//
// To add a subcommand ahead of its services: declare its `run` overload in commands/commands.h and
// define it here as `return tl::unexpected(platform::error::Error(not_available("NAME")));`. To give
// it its handler later: write commands/<name>.cpp, add that file to src/cli/CMakeLists.txt and delete
// its arm here. Neither the grammar nor the dispatch changes.

#include "cli/cli_error.h"
#include "cli/commands/commands.h"

#pragma once
// The main routine of one invocation: installs the log output, parses the command line and runs
// exactly one subcommand, completing with that subcommand's outcome. Help, version and command-line
// errors end the process inside the parse (see grammar.h) and never return here.

#include "platform/error/error.h"

namespace cli {

// `argv[0]` is the program path. Runs on the main thread.
platform::error::Result<void> cli_main(int argc, const char* const* argv);

}  // namespace cli

#pragma once
// The main routine of one invocation: installs the log output (filter from `KESTRUNE_LOG`), parses the
// command line and runs exactly one subcommand, completing with that subcommand's outcome. Help,
// version and command-line errors end the process inside the parse (see grammar.h) and never return.

#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli {

// `argv[0]` is the program path; `argv` must outlive the routine. Runs on the thread that blocks on it
// (the main thread), never on a worker.
platform::async::asio::awaitable<platform::error::Result<void>> cli_main(int argc, const char* const* argv);

}  // namespace cli

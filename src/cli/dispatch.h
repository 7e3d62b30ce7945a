#pragma once
// Hands a parsed `CliCommand` to its one handler (commands/commands.h) and completes with the
// handler's outcome unchanged. Emits a DEBUG event on target "cli" naming the subcommand first.
//
// A handler is either synchronous (returns `Result<void>`: it runs to its end on the main thread,
// blocking it) or asynchronous (returns `asio::awaitable<Result<void>>`: it is awaited as part of the
// main routine itself, not as a spawned task). The dispatch serves both, so a command turns
// asynchronous by changing its declaration alone.

#include "cli/cli_command.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli {

platform::async::asio::awaitable<platform::error::Result<void>> dispatch(CliCommand command);

}  // namespace cli

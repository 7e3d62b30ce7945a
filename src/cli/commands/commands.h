#pragma once
// One handler per subcommand, overloaded on the argument type of its `CliCommand` alternative. Each
// takes its arguments by value, prints all of its own output and returns success or an error value
// (the service's error unchanged, or one of its own texts with the service's error as its cause).
//
// A handler lives in its own file, commands/<name>.cpp. Until a subcommand's services exist, its
// handler is the "not available" arm in commands/unavailable.cpp.

#include "cli/cli_command.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli::commands {

using platform::error::Result;

// Asynchronous: serves until Ctrl-C.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Send args);
// Asynchronous: connects, fetches and exports on the main runtime.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Receive args);
// Asynchronous: the flag refresh on the blocking pool, then two connections and the fetch.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Turbo args);
// Asynchronous: the scan runs on the blocking pool, never on the main thread or a worker.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Health args);
Result<void> run(CliCommand::History args);
Result<void> run(CliCommand::Id args);
Result<void> run(CliCommand::PairCode args);
Result<void> run(CliCommand::Pair args);
// Asynchronous: shows a pairing code and serves pairings and pushes until Ctrl-C.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Qr args);
// Asynchronous: pairs with a shown code; with --wait keeps the inbox open until Ctrl-C.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Scan args);
Result<void> run(CliCommand::Name args);
Result<void> run(CliCommand::Devices args);
Result<void> run(CliCommand::Enroll args);
Result<void> run(CliCommand::Verify args);
Result<void> run(CliCommand::Lookup args);
// Asynchronous: offers, then serves until Ctrl-C once accepted or parked.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Push args);
// Asynchronous: keeps the inbox open until Ctrl-C.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Listen args);
// Asynchronous: pickups and the revoke run on the blocking pool; Ctrl-C is watched between pickups.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Drop args);
// Asynchronous: serves while the gateway pulls; each status check runs on the blocking pool.
platform::async::asio::awaitable<Result<void>> run(CliCommand::Web args);
Result<void> run(CliCommand::Contact args);
Result<void> run(CliCommand::Index args);
Result<void> run(CliCommand::Find args);

}  // namespace cli::commands

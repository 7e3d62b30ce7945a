#pragma once
// The process's entry: gives closed standard descriptors a placeholder, ignores SIGPIPE (a write to
// a closed pipe is then an ordinary write error), builds the runtime, runs `cli_main` on the main thread through the runtime's block-on, shuts the
// runtime down (pending tasks dropped, running blocking jobs awaited) and only then turns the outcome
// into the exit status: 0 on success; 1 after the "Error: " report on standard error (also for a
// command that succeeded but whose standard output could not be written, a broken pipe aside); 101 after a
// diagnostic naming the thread, the source location and the message for an internal failure (a
// runtime that cannot be built, a panic, a failed assertion, an exception that escaped). Command-line
// outcomes (help, version, errors: 0 or 2) end the process inside the parse.

//
// When a feature-flag refresh thread may still be inside a request, the process ends through the same
// flushed `_exit` as when a store thread may still run, status unchanged.

#include <string>

#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace cli {

int cli_entry(int argc, const char* const* argv);

// The same entry around another asynchronous main routine (small test programs use it).
using MainRoutine = platform::async::asio::awaitable<platform::error::Result<void>> (*)(int, const char* const*);
int cli_entry(int argc, const char* const* argv, MainRoutine routine);

// `error.report()` with every line made terminal safe (control characters shown as U+FFFD), the
// line structure kept; what the entry writes on standard error.
std::string safe_report(const platform::error::Error& error);

}  // namespace cli

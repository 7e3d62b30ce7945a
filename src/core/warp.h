#pragma once
// Warp: the chunk store's work on a file this device shared or received (chunk_store.h). It changes
// no transfer and reports nothing: a run works on a detached operating-system thread of its own and
// every failure in it stays silent.

#include <filesystem>

namespace core {

// Whether warp is on: the setting "warp_beta" is exactly "on", else the service's flag "warp_mode".
bool warp_enabled();

// When warp is on, starts a detached thread that runs warp_run on a copy of `path`. Returns at once;
// several runs may go at the same time.
void start_warp(const std::filesystem::path& path);

// Plans the file's chunks, counts the bytes of those already stored (before storing any of this
// file), stores the rest, then adds to the settings "warp_known_bytes" and "warp_total_bytes", even
// when storing failed. A store or a plan that fails ends the run with the counters untouched (so a
// folder does nothing). Blocking; silent.
void warp_run(const std::filesystem::path& path);

// Whether a run started by start_warp may still be going in this process. A process that ends while
// it is true must leave through _exit (no static destructor may run beside the thread).
bool warp_may_be_running() noexcept;

}  // namespace core

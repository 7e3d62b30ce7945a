#pragma once
// Warp: the chunk store's work on a shared or received file. Not part of this build: `start_warp`
// only says so when warp is on; no transfer depends on it.

#include <filesystem>

namespace core {

// Whether warp is on: the setting "warp_beta" is exactly "on", else the service's flag "warp_mode".
bool warp_enabled();

// When warp is on, logs DEBUG "warp is not available in this build yet" (target core::warp).
// Returns at once either way.
void start_warp(const std::filesystem::path& file);

}  // namespace core

#pragma once
// Trust without a bypass: a process sees given files bound over given paths (a CA bundle over the
// system's, a resolv.conf naming a socket of the test) in a mount namespace of its own whose mounts
// are private, so nothing leaks to the host and the program under test needs no trust knob.
//
// Needs root (CAP_SYS_ADMIN); without it the calls fail with a message saying so.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.h"

namespace test_support::process {

struct Bind {
  std::filesystem::path source;  // the file to show
  std::filesystem::path target;  // where it shows (must exist)
};

// The system CA bundle's path, the usual target of a bundle Bind.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Moves the calling process into a fresh mount namespace (mounts made private) and makes `binds`.
// Call from a test binary's `main` before any thread starts; its children (`ip netns exec` included)
// inherit it. Errors: not root, other threads exist, or a mount failed.
platform::error::Result<void, platform::error::Error> enter_trust_mount(const std::vector<Bind>& binds);

// `argv` run in a mount namespace of its own with `binds` made first (util-linux `unshare` and
// `mount`), to hand to Child or prefix with `ip netns exec NS`.
std::vector<std::string> trust_mount_argv(const std::vector<Bind>& binds, const std::vector<std::string>& argv);

}  // namespace test_support::process

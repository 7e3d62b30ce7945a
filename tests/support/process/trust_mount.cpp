/*
 * Binds files over paths in a private mount namespace, in one of two ways. One moves the calling
 * process itself and makes the mounts by system call; the other builds a command line in which
 * unshare and a small shell script do the same for a single program.
 */
#include "support/process/trust_mount.h"

#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support::process {
namespace {

using platform::error::Error;
using platform::error::unexpected;

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Each thread has an entry here; "." and ".." are skipped. If the directory cannot be opened
      // the count stays 0, which the caller refuses too.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

platform::error::Result<void, Error> enter_trust_mount(const std::vector<Bind>& binds) {
  if (::geteuid() != 0) return unexpected(Error("a trust mount needs root (run the test as root)"));
  // unshare moves the calling thread alone, so other threads would go on seeing the old mounts.
  if (thread_count() != 1) return unexpected(Error("a trust mount must be made before any thread starts"));
  if (::unshare(CLONE_NEWNS) != 0) return unexpected(Error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno)));
  // The new namespace starts with the propagation settings of the old one, so this has to come
  // before the binds, or a shared mount would pass them on to the host.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return unexpected(Error(std::string("making mounts private: ") + std::strerror(errno)));
  }
  for (const Bind& b : binds) {
    if (::mount(b.source.c_str(), b.target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return unexpected(Error("binding " + b.source.string() + " over " + b.target.string() + ": " + std::strerror(errno)));
    }
  }
  return {};
}

std::vector<std::string> trust_mount_argv(const std::vector<Bind>& binds, const std::vector<std::string>& argv) {
  std::string script;
  // Joined with &&, so a failed mount ends the script before the program starts.
  for (const Bind& b : binds) script += "mount --bind " + quote(b.source.string()) + " " + quote(b.target.string()) + " && ";
  script += "exec \"$@\"";
  // The last "sh" becomes $0, so `argv` starts at $1 and "$@" passes it on word for word, with no
  // further quoting.
  std::vector<std::string> out{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace test_support::process

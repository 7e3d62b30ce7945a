// The real `kestrune` binary where the operating system refuses it every new thread: it must end with
// the runtime's start failure instead of waiting for a thread that never comes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/cli/kestrune_process.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;

TEST(RuntimeLimitsE2e, HealthWithoutAnyThreadEndsWithTheRuntimeFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user with a process limit";
  // A folder that the unprivileged user may scan.
  std::string tmpl = (fs::temp_directory_path() / "kestrune-limits-e2e-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "a.txt") << "some bytes";
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // A user id with no other process, allowed one process (itself): no thread can start.
  const std::string kestrune = test_support::kestrune_binary();
  test_support::ProcessOptions o;
  o.env = {{"HOME", dir.string()}, {"KESTRUNE_LOG", std::nullopt}};
  o.cwd = dir.string();
  auto r = test_support::run_process(
      "/usr/bin/setpriv", {"--reuid=61235", "--regid=61235", "--clear-groups", "/bin/bash", "-c",
                           "ulimit -u 1 && exec \"$0\" health \"$1\"", kestrune, dir.string()},
      o);
  fs::remove_all(dir);
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_NE(r.err.find("Failed building the Runtime: "), std::string::npos) << r.err;
}

}  // namespace

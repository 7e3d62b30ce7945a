#include "platform/log/setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "platform/log/log.h"

namespace platform::log {
namespace {

// Sets or unsets an environment variable for the scope of one case.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SetupTest, EnvironmentGivesFilterAndColour) {
  struct Case {
    std::optional<std::string> filter;
    std::optional<std::string> no_color;
    bool cli_debug_shown;
    bool colour;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, true},
      {"cli=debug", std::nullopt, true, true},
      {"cli=debug,mosk=loud", std::nullopt, false, true},  // one bad directive: nothing at all
      {"", std::nullopt, false, true},
      {"cli=debug\xff", std::nullopt, false, true},  // not UTF-8
      {"debug", "1", true, false},
      {"debug", "", true, true},
      {"debug", "\xff", true, true},  // NO_COLOR that is not UTF-8 leaves colour on
  };
  for (const auto& c : cases) {
    EnvVar f("KESTRUNE_TEST_LOG", c.filter);
    EnvVar n("NO_COLOR", c.no_color);
    EnvironmentSettings s = read_environment("KESTRUNE_TEST_LOG");
    EXPECT_EQ(s.filter.enabled(Level::Debug, "cli", nullptr), c.cli_debug_shown) << c.filter.value_or("<unset>");
    EXPECT_EQ(s.colour, c.colour) << c.no_color.value_or("<unset>");
  }
}

// Runs in a child: installs logging from the environment with standard output on a pipe and checks
// the line that the dispatch event writes.
void install_and_check_line() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) < 0) std::_Exit(3);
  setenv("KESTRUNE_TEST_LOG", "cli=debug", 1);
  setenv("NO_COLOR", "1", 1);
  init_from_environment("KESTRUNE_TEST_LOG");
  KESTRUNE_DEBUG("cli", "dispatch", {"command", std::string("id")});
  KESTRUNE_INFO("mosk", "hidden");
  close(STDOUT_FILENO);
  close(fds[1]);
  char buf[512];
  ssize_t n = read(fds[0], buf, sizeof buf);
  std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  // "2024-05-01T09:30:00.123456Z DEBUG cli: dispatch command=id\n"
  bool ok = line.size() == 27 + 32 && line[10] == 'T' && line[26] == 'Z' &&
            line.substr(27) == " DEBUG cli: dispatch command=id\n";
  std::fprintf(stderr, "%s", ok ? "line ok" : line.c_str());
  std::_Exit(ok ? 0 : 1);
}

TEST(SetupDeathTest, InstallsOnceThenStopsWithStatus101) {
  EXPECT_EXIT(install_and_check_line(), testing::ExitedWithCode(0), "line ok");
  EXPECT_EXIT(
      {
        init_from_environment("KESTRUNE_TEST_LOG");
        init_from_environment("KESTRUNE_TEST_LOG");
      },
      testing::ExitedWithCode(101), "Unable to install global subscriber: a global default subscriber has already been set");
}

}  // namespace
}  // namespace platform::log

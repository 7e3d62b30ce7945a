#pragma once
// The relay fixture (tools/relay) as a child process of a test, started in the network namespace the
// calling thread is in, with the ports it printed. Standard input is a pipe held open: the fixture
// ends at its end, so dropping this stops it (and fails the test on a sanitizer report of the fixture).

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/paths.h"
#include "support/process/child.h"

namespace corvane_relay::testing {

struct RelayFixtureChild {
  std::unique_ptr<test_support::process::Child> child;
  std::filesystem::path out, err;

  RelayFixtureChild() = default;
  RelayFixtureChild(RelayFixtureChild&& o) noexcept
      : child(std::move(o.child)), out(std::exchange(o.out, {})), err(std::exchange(o.err, {})) {}
  // A sanitizer report of the fixture fails the test that ran it.
  ~RelayFixtureChild() {
    child.reset();
    if (!err.empty()) {
      const std::string text = test_support::process::slurp(err);
      if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << err << ":\n" << text;
    }
    std::error_code ec;
    if (!out.empty()) std::filesystem::remove(out, ec);
    if (!err.empty()) std::filesystem::remove(err, ec);
  }

  // The port of the first "listening KIND ADDR PORT" line; 0 when none came.
  std::uint16_t port(const std::string& kind, const std::string& addr) const {
    const std::string prefix = "listening " + kind + " " + addr + " ";
    std::istringstream in(child->out());
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
    return 0;
  }
};

// Starts `tools/relay ARGS` and waits until it printed `ready` (a "listening" line); `tag` names its
// output files in the temporary folder.
inline RelayFixtureChild start_relay_fixture(const std::vector<std::string>& args, const std::string& ready,
                                             const std::string& tag) {
  std::vector<std::string> argv{test_support::binary_dir() + "/tools/relay/relay"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto base = std::filesystem::temp_directory_path() / ("relay-" + tag + "-" + std::to_string(::getpid()));
  test_support::process::Child::Options o;
  o.command_pipe = true;
  RelayFixtureChild r;
  r.out = base.string() + ".out";
  r.err = base.string() + ".err";
  r.child = std::make_unique<test_support::process::Child>(argv, r.out, r.err, o);
  r.child->wait_for_output(ready, std::chrono::seconds(10));
  return r;
}

}  // namespace corvane_relay::testing

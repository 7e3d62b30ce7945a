#pragma once
// The fake web service as a child of a service test, and what every such test shares: the test
// CA's leaves, the resolver socket that must never hear a query and a fixture with a scratch HOME.
// The test binary's `main` (service_fixture_test.cpp) fills the globals before any test runs.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/feature_flags.h"
#include "core/scratch.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"

namespace core::cloud {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::process::Child;
using test_support::process::TestCa;

inline std::string g_setup_error;
inline int g_resolver = -1;  // the UDP socket /etc/resolv.conf names
inline test_support::process::Leaf g_leaf, g_foreign_leaf;

inline std::string fake_service() { return test_support::binary_dir() + "/tools/fake_service/fake_service"; }

// Datagrams the resolver socket received since the last call.
inline int resolver_queries() {
  int n = 0;
  char buf[2048];
  while (::recv(g_resolver, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

class ServerVariable {
 public:
  explicit ServerVariable(std::optional<std::string> value) {
    if (value) {
      setenv("KESTRUNE_SERVER", value->c_str(), 1);
    } else {
      unsetenv("KESTRUNE_SERVER");
    }
  }
  ~ServerVariable() { unsetenv("KESTRUNE_SERVER"); }
};

// One fake service on 127.0.0.1 and ::1.
class Service {
 public:
  explicit Service(const test_support::process::Leaf& leaf, const std::string& features = "{}") {
    static int n = 0;
    const fs::path dir = fs::temp_directory_path();
    const std::string tag = "kestrune-fake-service-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    child_ = std::make_unique<Child>(
        std::vector<std::string>{fake_service(), "--listen", "127.0.0.1:0", "--listen", "[::1]:0", "--tls",
                                 leaf.chain.string(), leaf.key.string(), "--features", features},
        dir / (tag + ".out"), dir / (tag + ".err"), Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
    if (!child_->wait_for_output("listening https ::1 ", 10s)) {
      ADD_FAILURE() << child_->report();
      return;
    }
    const std::string out = child_->out();
    const std::string key = "listening https 127.0.0.1 ";
    const auto at = out.find(key);
    port_ = std::stoi(out.substr(at + key.size()));
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Sends a command and waits for its acknowledgement.
  void command(const std::string& line) {
    const std::size_t from = child_->out().size();
    ASSERT_TRUE(child_->send_line(line));
    const std::string name = line.substr(0, line.find(' '));
    ASSERT_TRUE(child_->wait_for_output("ok " + name, 5s, from)) << child_->report();
  }
  // The request lines logged so far.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(child_->out());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("request ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (requests().size() < n) {
      if (std::chrono::steady_clock::now() > stop) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Everything it printed so far (event lines included).
  std::string events() const { return child_->out(); }
  std::string report() const { return child_->report(); }

 private:
  std::unique_ptr<Child> child_;
  int port_ = 0;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_setup_error.empty()) << g_setup_error;
    FEATURE_REFRESH_RUNNING.store(false);
    resolver_queries();
  }
  void TearDown() override { EXPECT_EQ(resolver_queries(), 0) << "a name was looked up"; }
  core_test::ScratchHome home_;
};

}  // namespace core::cloud

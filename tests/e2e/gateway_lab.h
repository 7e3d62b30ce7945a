#pragma once
// The lab of the browser-facing tests: a VethPair with the program in A, under a HOME of its own and
// the test CA bound over the system bundle in a mount namespace of its own, and fake gateways in B
// (each a `fake_service` process with the lab's certificate, driven by command lines).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/cli/home.h"
#include "support/net/namespace.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/shell.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace test_support::e2e {

// One fake gateway in B on a port of its choosing.
class FakeGateway {
 public:
  FakeGateway(net::VethPair& pair, const process::Leaf& leaf, const std::filesystem::path& dir, const std::string& tag,
              const std::vector<std::string>& extra_args) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", pair.b().name(),
                                  binary_dir() + "/tools/fake_service/fake_service", "--listen",
                                  std::string(net::VethPair::kV4B) + ":0", "--tls", leaf.chain.string(), leaf.key.string()};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    service_ = std::make_unique<process::Child>(argv, dir / (tag + ".out"), dir / (tag + ".err"),
                                                process::Child::Options{.command_pipe = true, .env = {}, .cwd = {}});
    const std::string key = std::string("listening https ") + net::VethPair::kV4B + " ";
    if (!service_->wait_for_output(key, 10s)) throw std::runtime_error(service_->report());
    const std::string out = service_->out();
    address_ = std::string(net::VethPair::kV4B) + ":" + std::to_string(std::stoi(out.substr(out.find(key) + key.size())));
  }
  std::string url() const { return "https://" + address_; }
  const std::string& address() const { return address_; }
  // Sends one command line and waits for the fixture's "ok" of it.
  void command(const std::string& line) {
    using namespace std::chrono_literals;
    const std::size_t from = service_->out().size();
    ASSERT_TRUE(service_->send_line(line));
    ASSERT_TRUE(service_->wait_for_output("ok " + line.substr(0, line.find(' ')), 5s, from)) << service_->report();
  }
  bool has(const std::string& text) const { return service_->out().find(text) != std::string::npos; }
  // The fixture's output lines that start with `prefix`.
  std::size_t count(const std::string& prefix) const {
    std::size_t n = 0;
    std::istringstream in(service_->out());
    for (std::string l; std::getline(in, l);) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool wait_for(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit) const {
    const auto stop = std::chrono::steady_clock::now() + limit;
    while (count(prefix) < n) {
      if (std::chrono::steady_clock::now() > stop) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  void kill() {
    using namespace std::chrono_literals;
    service_->signal(SIGKILL);
    (void)service_->wait(5s);
  }
  std::string report() const { return service_->report(); }

 private:
  std::unique_ptr<process::Child> service_;
  std::string address_;
};

class GatewayLab {
 public:
  struct Options {
    std::string name;                       // of the temporary folder and the certificate
    std::vector<std::string> leaf_ips;      // the certificate's addresses (B's first)
    std::vector<std::string> gateway_args;  // added to every gateway's command line
  };

  explicit GatewayLab(Options options) : options_(std::move(options)), dir_("kestrune-" + options_.name) {
    auto pair = net::VethPair::create();
    if (!pair) throw std::runtime_error(pair.error().chain());
    pair_ = std::move(*pair);
    auto ca = process::TestCa::shared();
    if (!ca) throw std::runtime_error(ca.error().chain());
    ca_ = *ca;
    auto leaf = ca_->leaf(options_.name, {}, options_.leaf_ips);
    if (!leaf) throw std::runtime_error(leaf.error().chain());
    leaf_ = *leaf;
    auto bundle = ca_->bundle();
    if (!bundle) throw std::runtime_error(bundle.error().chain());
    trust_ = {{*bundle, process::kSystemBundle}};
  }
  net::VethPair& pair() { return *pair_; }
  const std::filesystem::path& dir() const { return dir_.path; }
  const process::Leaf& leaf() const { return leaf_; }
  const std::filesystem::path& ca_pem() const { return ca_->ca_pem(); }
  const std::vector<std::string>& gateway_args() const { return options_.gateway_args; }
  std::unique_ptr<FakeGateway> gateway(const std::string& tag) {
    return std::make_unique<FakeGateway>(*pair_, leaf_, dir_.path, tag, options_.gateway_args);
  }

  // `kestrune ARGS` started in A with `home` as HOME and working folder, the gateway as its service.
  std::unique_ptr<process::Child> start(const Home& home, const FakeGateway& gateway, const std::vector<std::string>& args) {
    std::vector<std::string> inner = {"/usr/bin/env", "HOME=" + home.path().string(), "KESTRUNE_SERVER=" + gateway.url(),
                                      kestrune_binary()};
    inner.insert(inner.end(), args.begin(), args.end());
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", pair_->a().name()};
    const auto mounted = process::trust_mount_argv(trust_, inner);
    argv.insert(argv.end(), mounted.begin(), mounted.end());
    const std::string tag = "run-" + std::to_string(runs_++);
    return std::make_unique<process::Child>(argv, dir_.path / (tag + ".out"), dir_.path / (tag + ".err"),
                                            process::Child::Options{.command_pipe = false, .env = {}, .cwd = home.path()});
  }
  // curl in B, trusting the test CA only, with `args` (already quoted for the shell); its exit status.
  int curl(const std::string& args) {
    const std::string cmd = "ip netns exec " + pair_->b().name() + " curl -sS --noproxy '*' --cacert " +
                            process::sh_quote(ca_pem().string()) + " " + args;
    return std::system(cmd.c_str());
  }

 private:
  Options options_;
  process::TempDir dir_;
  std::unique_ptr<net::VethPair> pair_;
  const process::TestCa* ca_ = nullptr;
  process::Leaf leaf_;
  std::vector<process::Bind> trust_;
  int runs_ = 0;
};

}  // namespace test_support::e2e

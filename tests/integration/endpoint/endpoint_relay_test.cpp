// Two devices that no direct packet joins talk through a relay: each peer program runs on its own
// host of the NAT lab behind a router that maps every destination to a fresh port (so hole punching
// cannot work), with the relay fixture on the lab's public host over wss. The relay's certificate is
// made at test time for its address; each peer trusts its CA only through a bundle bound over the
// system one in a mount namespace of its own, and finds the relay through CORVANE_RELAYS.
// Needs root: without it every test fails with the lab's message.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/signal/address_code.h"
#include "support/net/net_lab.h"
#include "support/paths.h"
#include "support/process/child.h"
#include "support/process/test_ca.h"
#include "support/process/trust_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::Host;
using test_support::net::NetLab;
using RelayChild = test_support::process::Child;

constexpr const char* kRelayEcho = "kestrune/test-echo/1";
constexpr const char* kRelayPort = "8443";

// Every line of `text` that starts with `prefix`, without it.
std::vector<std::string> relay_test_lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

// Waits until `child`'s output holds at least `count` lines starting with `prefix`; the last one.
std::optional<std::string> relay_test_nth_line(RelayChild& child, const std::string& prefix, std::size_t count,
                                               std::chrono::milliseconds limit) {
  const auto stop = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = relay_test_lines(child.out(), prefix);
    if (lines.size() >= count) return lines[count - 1];
    if (std::chrono::steady_clock::now() > stop) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// The fields of the fixture's "stats k=v ..." line.
std::map<std::string, std::uint64_t> relay_test_stats_fields(const std::string& line) {
  std::map<std::string, std::uint64_t> out;
  std::istringstream in(line);
  for (std::string kv; in >> kv;) {
    const auto eq = kv.find('=');
    if (eq != std::string::npos) out[kv.substr(0, eq)] = std::stoull(kv.substr(eq + 1));
  }
  return out;
}

class RelayedPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = NetLab::create(test_support::net::Mapping::AddressAndPortDependent,
                              test_support::net::Mapping::AddressAndPortDependent);
    ASSERT_TRUE(lab.has_value()) << lab.error().chain();
    lab_ = std::move(*lab);
    auto ca = test_support::process::TestCa::shared();
    ASSERT_TRUE(ca.has_value()) << ca.error().chain();
    auto leaf = (*ca)->leaf("endpoint-relay", {}, {NetLab::kObserver});
    ASSERT_TRUE(leaf.has_value()) << leaf.error().chain();
    leaf_ = *leaf;
    auto bundle = (*ca)->bundle();
    ASSERT_TRUE(bundle.has_value()) << bundle.error().chain();
    trust_ = {{*bundle, test_support::process::kSystemBundle}};
    std::string tmpl = (fs::temp_directory_path() / "kestrune-endpoint-relay-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    relay_ = start_relay();
    ASSERT_TRUE(relay_->wait_for_output(std::string("listening wss ") + NetLab::kObserver + " " + kRelayPort, 10s))
        << relay_->report();
  }
  void TearDown() override {
    if (relay_) retire_relay();
    for (const auto& c : peers_) {
      c->signal(SIGKILL);
      c->wait(5s);
      relay_test_no_sanitizer_report(*c);
    }
    peers_.clear();
    retired_.clear();
    lab_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A sanitizer report of a child fails the test.
  static void relay_test_no_sanitizer_report(RelayChild& c) {
    const std::string err = c.err();
    if (err.find("Sanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos)
      ADD_FAILURE() << err;
  }
  // Ends the running fixture (the end of its input), keeping its output for the checks.
  void retire_relay() {
    relay_->close_commands();
    relay_->wait(5s);
    relay_test_no_sanitizer_report(*relay_);
    retired_.push_back(std::move(relay_));
  }
  // The fixture on the public host, on the one port the peers' setting names.
  std::unique_ptr<RelayChild> start_relay() {
    const std::string tag = "relay" + std::to_string(runs_++);
    return std::make_unique<RelayChild>(
        lab_->in(Host::Inet, {test_support::binary_dir() + "/tools/relay/relay", "--listen-tls",
                              std::string(NetLab::kObserver) + ":" + kRelayPort, "--tls", leaf_.chain.string(),
                              leaf_.key.string()}),
        dir_ / (tag + ".out"), dir_ / (tag + ".err"), RelayChild::Options{.command_pipe = true, .env = {}, .cwd = {}});
  }
  // The peer program on `host`, trusting the test CA, with the relay as its only one; with `logs`, the
  // relay actors' log lines (and the relay milestones) among its output.
  RelayChild& peer(Host host, const std::vector<std::string>& args) {
    std::vector<std::string> env{std::string("CORVANE_RELAYS=https://") + NetLab::kObserver + ":" + kRelayPort + ";quic=off"};
    if (logs_) {
      env.push_back("KESTRUNE_LOG=corvane::socket::transports::relay=debug,corvane::_events::relay=debug");
      env.push_back("NO_COLOR=1");
    }
    std::vector<std::string> argv{test_support::binary_dir() + "/tests/integration/endpoint/endpoint_peer"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string tag = "peer" + std::to_string(runs_++);
    peers_.push_back(std::make_unique<RelayChild>(
        lab_->in(host, test_support::process::trust_mount_argv(trust_, argv)), dir_ / (tag + ".out"),
        dir_ / (tag + ".err"),
        RelayChild::Options{.command_pipe = false, .env = env, .cwd = {}}));
    return *peers_.back();
  }
  // A serving on host A, online through the relay; its address JSON with the home relay.
  std::string serve_online() {
    RelayChild& a = peer(Host::A, {"serve", "--preset"});
    a_ = &a;
    auto online = relay_test_nth_line(a, "ONLINE ", 1, 15s);
    EXPECT_EQ(online.value_or("(no line)"), "yes") << a.report() << relay_->report();
    auto addr = relay_test_nth_line(a, "ADDR ", 2, 5s);
    if (!addr) {
      ADD_FAILURE() << a.report();
      return "{}";
    }
    return *addr;
  }
  // The fixture's stats line, asked for now.
  std::map<std::string, std::uint64_t> relay_stats() {
    const std::size_t before = relay_test_lines(relay_->out(), "stats ").size();
    EXPECT_TRUE(relay_->send_line("stats"));
    auto line = relay_test_nth_line(*relay_, "stats ", before + 1, 5s);
    EXPECT_TRUE(line) << relay_->report();
    return relay_test_stats_fields(line.value_or(""));
  }

  std::unique_ptr<NetLab> lab_;
  test_support::process::Leaf leaf_;
  std::vector<test_support::process::Bind> trust_;
  fs::path dir_;
  std::unique_ptr<RelayChild> relay_;
  std::vector<std::unique_ptr<RelayChild>> peers_;
  std::vector<std::unique_ptr<RelayChild>> retired_;
  RelayChild* a_ = nullptr;
  int runs_ = 0;
  bool logs_ = false;
};

// A's address as B gets it holds the relay; B knowing only that, and then all of A's addresses,
// moves data both ways bit-exact, every byte through the fixture.
TEST_F(RelayedPeers, TwoDevicesBehindNatsTalkThroughTheRelay) {
  const std::string addr = serve_online();
  ASSERT_FALSE(HasFailure());
  auto parsed = core::signal::parse_endpoint_addr_json(addr);
  ASSERT_TRUE(parsed) << addr;
  ASSERT_EQ(parsed->relay_url().value_or(corvane::RelayUrl::parse("https://none.invalid/").value()).text(),
            std::string("https://") + NetLab::kObserver + ":" + kRelayPort + "/")
      << addr;

  constexpr std::uint64_t k64MiB = 64u << 20;
  RelayChild& b = peer(Host::B, {"connect", addr, "relay", std::to_string(k64MiB), "--preset", "--timeout-ms", "30000"});
  ASSERT_EQ(b.wait(240s), 0) << b.report() << a_->report() << relay_->report();
  EXPECT_EQ(relay_test_nth_line(b, "OK ", 1, 0ms), parsed->id.display() + " " + kRelayEcho);
  auto stats = relay_stats();
  // Each way 64 MiB of stream data went in to the relay and out of it again (with QUIC's overhead).
  EXPECT_GE(stats["received_bytes"], 2 * k64MiB) << relay_->report();
  EXPECT_GE(stats["sent_bytes"], 2 * k64MiB) << relay_->report();

  constexpr std::uint64_t k1MiB = 1u << 20;
  RelayChild& all = peer(Host::B, {"connect", addr, "all", std::to_string(k1MiB), "--preset", "--timeout-ms", "30000"});
  ASSERT_EQ(all.wait(60s), 0) << all.report() << a_->report();
  auto after = relay_stats();
  EXPECT_GE(after["received_bytes"] - stats["received_bytes"], 2 * k1MiB) << relay_->report();
  EXPECT_GE(after["sent_bytes"] - stats["sent_bytes"], 2 * k1MiB) << relay_->report();
}

// The relay stops between two rounds on one connection and a new one takes its port 2 s later: both
// peers lose it, come back to the new one, and the second round runs on the same connection.
TEST_F(RelayedPeers, AConnectionOutlivesARestartOfItsRelay) {
  logs_ = true;
  const std::string addr = serve_online();
  ASSERT_FALSE(HasFailure());
  RelayChild& b = peer(Host::B, {"connect", addr, "relay", std::to_string(1u << 20), "--preset", "--timeout-ms", "30000",
                            "--rounds", "2", "--pause-ms", "8000"});
  auto first = relay_test_nth_line(b, "ROUND 1 OK ", 1, 60s);
  ASSERT_TRUE(first) << b.report() << a_->report() << relay_->report();
  const std::string old_relay = relay_->out();
  const std::set<std::string> keys = [&] {
    std::set<std::string> out;
    for (const auto& l : relay_test_lines(old_relay, "auth ")) out.insert(l.substr(0, l.find(' ')));
    return out;
  }();
  ASSERT_EQ(keys.size(), 2u) << old_relay;

  relay_->signal(SIGTERM);
  const auto stopped_at = std::chrono::steady_clock::now();
  EXPECT_EQ(relay_->wait(5s), 0) << relay_->report();
  // Both peers were told and dropped (close 1012 after Restarting).
  for (const auto& key : keys) EXPECT_NE(relay_->out().find("closed " + key + " 1012"), std::string::npos) << relay_->report();
  relay_test_no_sanitizer_report(*relay_);
  retired_.push_back(std::move(relay_));
  std::this_thread::sleep_for(2s - (std::chrono::steady_clock::now() - stopped_at));
  relay_ = start_relay();
  ASSERT_TRUE(relay_->wait_for_output("listening wss ", 10s)) << relay_->report();

  ASSERT_EQ(b.wait(90s), 0) << b.report() << a_->report() << relay_->report();
  EXPECT_EQ(relay_test_nth_line(b, "ROUND 2 OK ", 1, 0ms), first);
  // Both came back to the new relay.
  std::set<std::string> back;
  for (const auto& l : relay_test_lines(relay_->out(), "auth ")) back.insert(l.substr(0, l.find(' ')));
  EXPECT_EQ(back, keys) << relay_->report();
  // Each peer logged the loss of its relay connection and a second connect.
  for (RelayChild* p : {a_, &b}) {
    std::size_t connects = 0, losses = 0;
    std::istringstream in(p->out());
    for (std::string l; std::getline(in, l);) {
      connects += l.find(":corvane::_events::relay::connected: ") != std::string::npos;
      losses += l.find(" WARN ") != std::string::npos && l.find("corvane::socket::transports::relay::actor: ") != std::string::npos;
    }
    EXPECT_GE(connects, 2u) << p->report();
    EXPECT_GE(losses, 1u) << p->report();
  }
}

}  // namespace

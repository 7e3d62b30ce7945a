// The protocol router between two real processes in two network namespaces joined by a veth pair:
// the serving peer runs a router with several handlers, clients in the other namespace connect.
// Needs root: without it every test fails with the namespace helper's message.

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::VethPair;

std::string peer_program() { return test_support::binary_dir() + "/tests/integration/router/router_peer"; }

// The peer program in a namespace; its output files are named after the test's tag.
class Child : public test_support::net::NetnsChild {
 public:
  Child(const std::string& ns, std::vector<std::string> args, const std::string& tag)
      : NetnsChild(ns, peer_program(), std::move(args), "kst-router-" + tag) {}
};

std::unique_ptr<VethPair> make_pair() {
  auto p = VethPair::create();
  if (!p) throw std::runtime_error(p.error().message());
  return std::move(*p);
}

// The serving peer with the router's events on its standard output.
struct Server {
  std::unique_ptr<VethPair> pair = make_pair();
  std::optional<Child> peer;
  std::string addr;

  Server() {
    ::setenv("ROUTER_PEER_LOG", "corvane::protocol=trace", 1);
    peer.emplace(pair->a().name(), std::vector<std::string>{"serve"}, "serve");
    ::unsetenv("ROUTER_PEER_LOG");
    addr = peer->line("ADDR ", 10s).value_or("");
    if (addr.empty()) ADD_FAILURE() << peer->report();
  }
  Child client(std::vector<std::string> args, const std::string& tag) {
    return Child(pair->b().name(), std::move(args), tag);
  }
  // Runs a client to its end: its first output line.
  std::string run(std::vector<std::string> args, const std::string& tag) {
    Child c = client(std::move(args), tag);
    EXPECT_NE(c.wait(20s), -1) << c.report();
    std::istringstream in(c.out());
    std::string first;
    std::getline(in, first);
    return first;
  }
  // Position of `text` in the server's output once it appears within `limit`, else npos.
  std::size_t find(const std::string& text, std::size_t from = 0, std::chrono::milliseconds limit = 10s) {
    const auto stop = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const std::size_t at = peer->out().find(text, from);
      if (at != std::string::npos || std::chrono::steady_clock::now() > stop) return at;
      std::this_thread::sleep_for(10ms);
    }
  }
};

TEST(RouterNamespaces, ServesSeveralAlpnsAndKeepsEveryFailureToItsConnection) {
  Server s;
  ASSERT_FALSE(s.addr.empty());
  // A held connection stays with its handler while the next attempts are served. Its client waits
  // for the server to close it, which the router's end does below.
  Child holding = s.client({"connect", s.addr, "kestrune/test-hold/1", "0", "--hold-ms", "120000"}, "hold");
  ASSERT_NE(s.find("HELD 1"), std::string::npos) << s.peer->report();
  EXPECT_EQ(s.run({"connect", s.addr, "kestrune/test-echo/1", std::to_string(1 << 20)}, "echo"), "OK");
  EXPECT_EQ(holding.wait(0ms), -1) << "the held client is still connected";

  // An ALPN the endpoint accepts but the table lacks: dropped without any handler.
  (void)s.run({"connect", s.addr, "kestrune/test-none/1", "0"}, "none");
  const std::size_t none = s.find("Ignoring connection: unsupported ALPN protocol");
  ASSERT_NE(none, std::string::npos) << s.peer->report();
  EXPECT_NE(s.find("Task finished", none), std::string::npos) << s.peer->report();

  // A failing accept is logged and the router goes on. The client stays a moment: one that closes at
  // once can end the connection before the server's handshake completes, and no handler runs then.
  (void)s.run({"connect", s.addr, "kestrune/test-fail/1", "0", "--hold-ms", "300"}, "fail");
  EXPECT_NE(s.find("Handling incoming connection ended with error: Not allowed."), std::string::npos)
      << s.peer->report();
  EXPECT_EQ(s.run({"connect", s.addr, "kestrune/test-echo/1", "1000"}, "echo2"), "OK");

  // A handler that throws ends the router: handler shutdowns, then the endpoint's close.
  (void)s.run({"connect", s.addr, "kestrune/test-throw/1", "0", "--hold-ms", "300"}, "throw");
  const std::size_t panicked = s.find("Task panicked: ");
  ASSERT_NE(panicked, std::string::npos) << s.peer->report();
  const std::size_t shutdown = s.find("SHUTDOWN echo", panicked);
  const std::size_t remaining = s.find("Shutting down remaining tasks", panicked);
  EXPECT_NE(shutdown, std::string::npos) << s.peer->report();
  EXPECT_LT(shutdown, remaining) << s.peer->report();
  EXPECT_EQ(s.peer->wait(10s), 0) << s.peer->report();
  EXPECT_NE(s.peer->out().find("ENDED"), std::string::npos);
  EXPECT_EQ(holding.wait(10s), 0) << holding.report();
}

TEST(RouterNamespaces, AFloodOfHandshakesIsBoundedByTheQuicLayer) {
  Server s;
  ASSERT_FALSE(s.addr.empty());
  Child flood = s.client({"flood", s.addr, "200"}, "flood");
  ASSERT_EQ(flood.wait(30s), 0) << flood.report();
  auto connected = flood.line("CONNECTED ", 0ms);
  ASSERT_TRUE(connected) << flood.report();
  const int n = std::stoi(*connected);
  EXPECT_GT(n, 0);
  EXPECT_LE(n, 64);
  // The router never held more than 64 connections with their handler.
  int max_held = 0;
  std::istringstream in(s.peer->out());
  for (std::string l; std::getline(in, l);)
    if (l.rfind("HELD ", 0) == 0) max_held = std::max(max_held, std::stoi(l.substr(5)));
  EXPECT_GT(max_held, 0) << s.peer->report();
  EXPECT_LE(max_held, 64) << s.peer->report();
  // Still serving.
  EXPECT_EQ(s.run({"connect", s.addr, "kestrune/test-echo/1", "1000"}, "after"), "OK");
}

}  // namespace

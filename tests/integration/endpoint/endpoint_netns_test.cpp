// Two devices on one network connect by device id over direct paths: the peer program runs as a
// real process in each of two network namespaces joined by a veth pair (IPv4 and IPv6). Each
// namespace's default routes go out of a packet sink that counts what leaves the lab; nothing may.
// Needs root: without it every test fails with the namespace helper's message.

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/signal/address_code.h"
#include "corvane/secret_key.h"
#include "support/net/namespace.h"
#include "support/net/netns_child.h"
#include "support/net/packet_sink.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::net::PacketSink;
using test_support::net::VethPair;

constexpr const char* kEcho = "kestrune/test-echo/1";
const std::string k16MiB = std::to_string(16u << 20);

std::string peer_program() { return test_support::binary_dir() + "/tests/integration/endpoint/endpoint_peer"; }

// The peer program in a namespace; its output files are named after the test's tag.
class Child : public test_support::net::NetnsChild {
 public:
  Child(const std::string& ns, std::vector<std::string> args, const std::string& tag)
      : NetnsChild(ns, peer_program(), std::move(args), "kst-endpoint-" + tag) {}
};

struct Lab {
  std::unique_ptr<VethPair> pair;
  std::unique_ptr<PacketSink> sink_a, sink_b;

  explicit Lab(bool default_routes) {
    auto p = VethPair::create();
    if (!p) throw std::runtime_error(p.error().message());
    pair = std::move(*p);
    if (default_routes) {
      auto a = PacketSink::attach(pair->a());
      auto b = PacketSink::attach(pair->b());
      if (!a || !b) throw std::runtime_error((a ? b.error() : a.error()).message());
      sink_a = std::move(*a);
      sink_b = std::move(*b);
    }
  }
  std::uint64_t leaked() const {
    if (!sink_a) return 0;
    return sink_a->packets().value() + sink_b->packets().value();
  }
};

// A serving A; its address JSON.
std::string serve_addr(Child& a) {
  auto addr = a.line("ADDR ", 10s);
  if (!addr) ADD_FAILURE() << a.report();
  return addr.value_or("{}");
}

void connects_both_families(bool default_routes) {
  Lab lab(default_routes);
  Child a(lab.pair->a().name(), {"serve"}, "a");
  const std::string addr = serve_addr(a);
  const auto a_id = core::signal::parse_endpoint_addr_json(addr).value().id;
  int served = 0;
  for (const char* family : {"v4", "v6"}) {
    SCOPED_TRACE(family);
    Child b(lab.pair->b().name(), {"connect", addr, family, k16MiB}, std::string("b-") + family);
    ASSERT_EQ(b.wait(60s), 0) << b.report() << a.report();
    EXPECT_EQ(b.line("OK ", 0ms), a_id.display() + " " + kEcho);
    ++served;
    // A saw B's id and B's close with code 0 (kind 0: an application close).
    bool closed = false;
    for (int i = 0; i < 500 && !closed; ++i) {
      std::istringstream in(a.out());
      int n = 0;
      for (std::string l; std::getline(in, l);) n += l == "CLOSED 0 0";
      closed = n >= served;
      if (!closed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(closed) << a.report();
  }
  EXPECT_NE(a.out().find("CONNECTED "), std::string::npos);
  EXPECT_EQ(lab.leaked(), 0u);
}

TEST(EndpointNamespaces, TwoProcessesConnectByDeviceIdOverIpv4AndIpv6) { connects_both_families(true); }

TEST(EndpointNamespaces, ConnectsWithoutAnyDefaultRoute) { connects_both_families(false); }

TEST(EndpointNamespaces, AWrongIdAnUnservedAlpnAndAGonePeerFail) {
  Lab lab(true);
  Child a(lab.pair->a().name(), {"serve"}, "a");
  const std::string addr = serve_addr(a);
  {
    // A's addresses under another id: the TLS layer refuses A's key.
    const std::string other = corvane::SecretKey::generate().public_key().display();
    Child b(lab.pair->b().name(), {"connect", addr, "v4", "1", "--id", other, "--initial-rtt-ms", "10"}, "b-id");
    EXPECT_EQ(b.wait(30s), 1) << b.report();
    EXPECT_EQ(b.line("ERR ", 0ms).value_or("").rfind("Connecting ConnectionError", 0), 0u) << b.report();
  }
  {
    Child b(lab.pair->b().name(), {"connect", addr, "v4", "1", "--alpn", "kestrune/unserved/1", "--initial-rtt-ms", "10"}, "b-alpn");
    EXPECT_EQ(b.wait(30s), 1) << b.report();
    EXPECT_EQ(b.line("ERR ", 0ms).value_or("").rfind("Connecting ConnectionError", 0), 0u) << b.report();
  }
  a.kill();
  {
    Child b(lab.pair->b().name(), {"connect", addr, "v4", "1", "--timeout-ms", "500", "--initial-rtt-ms", "10"}, "b-gone");
    EXPECT_EQ(b.wait(30s), 1) << b.report();
    EXPECT_TRUE(b.line("ERR ", 0ms)) << b.report();
  }
  EXPECT_EQ(lab.leaked(), 0u);
}

TEST(EndpointNamespaces, TheDefaultPresetStillConnectsButNeverComesOnline) {
  Lab lab(true);
  Child a(lab.pair->a().name(), {"serve", "--preset"}, "a");
  const std::string addr = serve_addr(a);
  Child b(lab.pair->b().name(), {"connect", addr, "v4", "65536"}, "b");
  EXPECT_EQ(b.wait(30s), 0) << b.report() << a.report();
  EXPECT_EQ(a.line("ONLINE ", 10s), "no") << a.report();
  EXPECT_EQ(lab.leaked(), 0u);
}

}  // namespace

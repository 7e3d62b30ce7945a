// The monitor on the kernel's own network, in network namespaces the tests make and remove. Needs
// root: without it every test here fails with the namespace support's message.

#include "platform/netmon/netlink_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/asio/ip/network_v6.hpp>

#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/timeout.h"
#include "platform/netmon/monitor.h"
#include "support/log/captured_log.h"
#include "support/net/namespace.h"
#include "support/net/net_lab.h"
#include "support/paths.h"

namespace platform::netmon {

inline void PrintTo(const State& s, std::ostream* os) { *os << to_string(s); }

namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using test_support::net::Namespace;
using test_support::net::VethPair;

IpAddress ip(const char* s) { return boost::asio::ip::make_address(s); }

bool netlink_holds(const std::vector<IpAddress>& list, const IpAddress& a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

const Interface* interface_named(const State& s, const std::string& name) {
  for (const auto& i : s.interfaces)
    if (i.name == name) return &i;
  return nullptr;
}

const InterfaceAddress* address_on(const State& s, const char* device, const IpAddress& a) {
  const Interface* i = interface_named(s, device);
  if (i == nullptr) return nullptr;
  for (const auto& x : i->addresses)
    if (x.address == a) return &x;
  return nullptr;
}

// Runs `body` on a runtime made inside `ns` (the calling thread enters it for the test's length).
void in_namespace(const Namespace& ns, std::function<asio::awaitable<void>(async::Runtime&)> body) {
  auto entered = ns.enter();
  ASSERT_TRUE(entered) << entered.error().chain();
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  rt->block_on(body(*rt));
}

// Arguments of a co_await expression that need destroying (a converted shared_ptr, a std::function, a
// string) are avoided or named first in these tests: GCC 12 destroys such temporaries twice.

// Waits up to `limit` for a state from `rx` that satisfies `want`; the last state seen, and a test
// failure naming `what` when none does.
template <class Want>
asio::awaitable<State> wait_for(async::WatchReceiver<State>& rx, const Want& want, const char* what,
                                async::Clock::Duration limit = 5s) {
  const auto stop = async::Clock::real().now() + limit;
  State s = rx.borrow_and_update();
  while (!want(s)) {
    auto r = co_await async::timeout_at(async::Clock::real(), stop, rx.changed());
    if (!r || !*r) {
      ADD_FAILURE() << "no state with " << what << "; last: " << to_string(s);
      co_return s;
    }
    s = rx.borrow_and_update();
  }
  co_return s;
}

void run(const Namespace& ns, const std::string& args) {
  auto r = ns.ip(args);
  EXPECT_TRUE(r) << r.error().chain();
}

TEST(NetlinkMonitor, ALoneNamespaceHasLoopbackAddressesOnlyAndNoRoute) {
  auto ns = Namespace::create_lone();
  ASSERT_TRUE(ns) << ns.error().chain();
  in_namespace(**ns, [](async::Runtime& rt) -> asio::awaitable<void> {
    auto monitor = co_await Monitor::create(rt);
    EXPECT_TRUE(monitor) << (monitor ? "" : monitor.error().chain());
    if (!monitor) co_return;
    const State s = monitor->current();
    EXPECT_TRUE(s.local_addresses.regular.empty()) << to_string(s);
    EXPECT_TRUE(netlink_holds(s.local_addresses.loopback, ip("127.0.0.1"))) << to_string(s);
    EXPECT_TRUE(netlink_holds(s.local_addresses.loopback, ip("::1"))) << to_string(s);
    EXPECT_FALSE(s.have_v4);
    EXPECT_FALSE(s.have_v6);
    EXPECT_EQ(s.default_route_interface, std::nullopt);
    EXPECT_EQ(s.default_gateway_v4, std::nullopt);
    EXPECT_EQ(s.interfaces.size(), 1u);
    if (s.interfaces.size() == 1) {
      EXPECT_EQ(s.interfaces[0].name, "lo");
      EXPECT_TRUE(s.interfaces[0].up && s.interfaces[0].loopback);
    }
    EXPECT_FALSE(monitor->default_route());
    EXPECT_EQ(read_state(), s);
    EXPECT_EQ(local_addresses(), s.local_addresses);
  });
}

TEST(NetlinkMonitor, EachChangeLeadsToANewStateThatFollowsTheNetwork) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().chain();
  const Namespace& a = (*pair)->a();
  in_namespace(a, [&a](async::Runtime& rt) -> asio::awaitable<void> {
    auto monitor = co_await Monitor::create(rt);
    if (!monitor) {
      ADD_FAILURE() << monitor.error().chain();
      co_return;
    }
    State s = monitor->current();
    EXPECT_TRUE(s.have_v4 && s.have_v6) << to_string(s);
    EXPECT_TRUE(netlink_holds(s.local_addresses.regular, ip(VethPair::kV4A)));
    EXPECT_TRUE(netlink_holds(s.local_addresses.regular, ip(VethPair::kV6A)));
    auto rx = monitor->watcher();
    const auto gw = boost::asio::ip::make_address_v4(VethPair::kV4B);
    struct Step {
      std::string command;
      std::function<bool(const State&)> expected;
    };
    auto route = [&](std::optional<std::string> device, bool gateway) {
      return [device, gateway, gw](const State& s) {
        return s.default_route_interface == device &&
               s.default_gateway_v4 == (gateway ? std::optional(gw) : std::nullopt);
      };
    };
    const Step steps[] = {
        {"addr add 10.0.0.5/24 dev veth0",
         [](const State& s) { return netlink_holds(s.local_addresses.regular, ip("10.0.0.5")); }},
        {"route add default via 10.0.0.2", route("veth0", true)},
        {"route del default", route(std::nullopt, false)},
        {"-6 route add default via 2001:db8::2", route("veth0", false)},
        {"-6 route del default", route(std::nullopt, false)},
        // A second interface (a veth pair of its own) to choose between.
        {"link add veth1 type veth peer name veth1p",
         [](const State& s) { return interface_named(s, "veth1") != nullptr; }},
        {"link set veth1p up",
         [](const State& s) { return interface_named(s, "veth1p") && interface_named(s, "veth1p")->up; }},
        {"link set veth1 up",
         [](const State& s) { return interface_named(s, "veth1") && interface_named(s, "veth1")->up; }},
        {"route add default via 10.0.0.2 metric 100", route("veth0", true)},
        // On equal metrics IPv4 comes first; a lower metric wins whatever its family.
        {"-6 route add default dev veth1 metric 100", route("veth0", true)},
        {"-6 route add default dev veth1 metric 50", route("veth1", true)},
        {"route del default", route("veth1", false)},
        {"link del veth1", route(std::nullopt, false)},
        {"addr del 10.0.0.5/24 dev veth0",
         [](const State& s) { return !netlink_holds(s.local_addresses.regular, ip("10.0.0.5")); }},
        {"link set veth0 down",
         [](const State& s) {
           const Interface* i = interface_named(s, "veth0");
           return i && !i->up && i->addresses.empty() && s.local_addresses.regular.empty() && !s.have_v4 && !s.have_v6;
         }},
        // The kernel drops the IPv6 addresses of an interface that goes down; the IPv4 one comes back.
        {"link set veth0 up",
         [](const State& s) { return netlink_holds(s.local_addresses.regular, ip(VethPair::kV4A)) && s.have_v4; }},
    };
    for (const Step& step : steps) {
      run(a, step.command);
      s = co_await wait_for(rx, step.expected, step.command.c_str());
      // What the monitor publishes is what a fresh dump finds, once the change has settled.
      auto fresh = read_state();
      EXPECT_TRUE(fresh) << fresh.error().chain();
      if (fresh && *fresh != s)
        s = co_await wait_for(
            rx, [&](const State& x) { return x == *fresh; }, "the fresh dump");
    }
  });
}

// Reads of the kernel's network, counted: a read's outcome is settled once the next read starts.
class CountedNetwork final : public Network {
 public:
  explicit CountedNetwork(std::shared_ptr<NetlinkNetwork> inner) : inner_(std::move(inner)) {}
  error::Result<State, error::IoError> read() override {
    ++reads_;
    return inner_->read();
  }
  error::Result<void, error::IoError> watch(async::Runtime& rt, async::Sender<std::monostate> changed) override {
    return inner_->watch(rt, std::move(changed));
  }
  void stop() override { inner_->stop(); }
  std::size_t reads() const { return reads_; }

 private:
  std::shared_ptr<NetlinkNetwork> inner_;
  std::atomic<std::size_t> reads_{0};
};

template <class Done>
asio::awaitable<bool> eventually(const Done& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) co_return true;
    co_await async::sleep_for(async::Clock::real(), 5ms);
  }
  ADD_FAILURE() << "condition not reached within 5 s";
  co_return false;
}

TEST(NetlinkMonitor, ARequestRevealsAChangeMadeWhileNotificationsAreBlockedAndAnEqualReadYieldsNothing) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().chain();
  const Namespace& a = (*pair)->a();
  in_namespace(a, [&a](async::Runtime& rt) -> asio::awaitable<void> {
    auto inner = NetlinkNetwork::open({.receive_buffer = 0, .notifications = false});
    if (!inner) {
      ADD_FAILURE() << inner.error().chain();
      co_return;
    }
    auto net = std::make_shared<CountedNetwork>(*inner);
    std::shared_ptr<Network> network = net;
    auto monitor = co_await Monitor::create(rt, network);
    if (!monitor) {
      ADD_FAILURE() << monitor.error().chain();
      co_return;
    }
    auto rx = monitor->watcher();
    run(a, "addr add 10.0.0.9/24 dev veth0");
    EXPECT_FALSE(netlink_holds(monitor->current().local_addresses.regular, ip("10.0.0.9")));
    EXPECT_TRUE(co_await monitor->network_change());
    co_await wait_for(
        rx, [](const State& s) { return netlink_holds(s.local_addresses.regular, ip("10.0.0.9")); },
        "the address added behind the monitor's back");

    // Two more requests with nothing changed: once the second read has started, the first has been
    // compared, and neither published anything.
    for (int i = 0; i < 2; ++i) {
      const auto before = net->reads();
      EXPECT_TRUE(co_await monitor->network_change());
      co_await eventually([&] { return net->reads() > before; });
    }
    EXPECT_FALSE(rx.has_changed()) << to_string(rx.borrow());
  });
}

// Makes DAD on `device` in `ns` take about half a second instead of one to two.
void quick_dad(const Namespace& ns, const std::string& device) {
  auto r = ns.sh("sysctl -qw net.ipv6.neigh." + device + ".retrans_time_ms=500 net.ipv6.conf." + device +
                 ".router_solicitation_delay=0");
  EXPECT_TRUE(r) << r.error().chain();
}

TEST(NetlinkMonitor, Ipv6FlagsAreTheKernels) {
  auto pair = VethPair::create({.dad = true});
  ASSERT_TRUE(pair) << pair.error().chain();
  const Namespace& a = (*pair)->a();
  const Namespace& b = (*pair)->b();
  quick_dad(a, "veth0");
  quick_dad(b, "veth0");
  in_namespace(a, [&](async::Runtime& rt) -> asio::awaitable<void> {
    auto monitor = co_await Monitor::create(rt);
    if (!monitor) {
      ADD_FAILURE() << monitor.error().chain();
      co_return;
    }
    auto rx = monitor->watcher();
    auto flags = [](const State& s, const char* a) -> std::optional<Ipv6Flags> {
      const InterfaceAddress* x = address_on(s, "veth0", ip(a));
      return x ? x->flags : std::nullopt;
    };

    // By hand, without a lifetime: permanent; with no preferred lifetime: deprecated as well.
    run(a, "addr add 2001:db8::7/64 dev veth0 preferred_lft 0 nodad");
    State s = co_await wait_for(
        rx, [&](const State& s) { return flags(s, "2001:db8::7").has_value(); }, "2001:db8::7");
    EXPECT_EQ(flags(s, "2001:db8::7"), (Ipv6Flags{.deprecated = true, .permanent = true})) << to_string(s);

    // Tentative while DAD runs, then not; meanwhile it does not count as usable IPv6.
    run(a, "addr add 2001:db8::8/64 dev veth0");
    s = co_await wait_for(
        rx, [&](const State& s) { return flags(s, "2001:db8::8").has_value(); }, "2001:db8::8");
    EXPECT_EQ(flags(s, "2001:db8::8"), (Ipv6Flags{.tentative = true, .permanent = true})) << to_string(s);
    s = co_await wait_for(
        rx, [&](const State& s) { return flags(s, "2001:db8::8") == Ipv6Flags{.permanent = true}; },
        "2001:db8::8 past DAD");

    // The same address on both ends: the end that checks finds the other and marks it duplicated.
    run(b, "addr add 2001:db8::5/64 dev veth0 nodad");
    run(a, "addr add 2001:db8::5/64 dev veth0");
    s = co_await wait_for(
        rx, [&](const State& s) { return flags(s, "2001:db8::5") && flags(s, "2001:db8::5")->duplicated; },
        "2001:db8::5 duplicated");
    EXPECT_TRUE(flags(s, "2001:db8::5")->tentative);

    // A managed address with privacy addresses on: the kernel adds a temporary sibling.
    auto on = a.sh("sysctl -qw net.ipv6.conf.veth0.use_tempaddr=2");
    EXPECT_TRUE(on) << on.error().chain();
    run(a, "addr add 2001:db8:1::1/64 dev veth0 mngtmpaddr nodad");
    auto temporary = [](const State& s) {
      const Interface* i = interface_named(s, "veth0");
      if (i == nullptr) return false;
      const auto prefix = boost::asio::ip::make_network_v6("2001:db8:1::/64");
      for (const auto& x : i->addresses)
        if (x.address.is_v6() && x.address != ip("2001:db8:1::1") &&
            boost::asio::ip::make_network_v6(x.address.to_v6(), 128).is_subnet_of(prefix) && x.flags->temporary &&
            !x.flags->permanent)
          return true;
      return false;
    };
    s = co_await wait_for(rx, temporary, "a temporary address in 2001:db8:1::/64");
    EXPECT_EQ(flags(s, "2001:db8:1::1"), Ipv6Flags{.permanent = true});
  });
}

// 50 addresses added by one `ip -batch` in the namespace.
void add_fifty(const Namespace& ns) {
  const std::string file = ::testing::TempDir() + "/netmon-batch-" + ns.name();
  {
    std::ofstream out(file);
    for (int i = 1; i <= 50; ++i) out << "addr add 10.0.1." << i << "/24 dev veth0\n";
  }
  auto r = ns.ip("-batch " + file);
  EXPECT_TRUE(r) << r.error().chain();
  std::remove(file.c_str());
}

// Collects the states that follow a burst until one equals a fresh dump and nothing more comes
// for 300 ms; returns how many there were.
asio::awaitable<int> states_after_burst(async::WatchReceiver<State>& rx) {
  int states = 0;
  bool settled = false;
  const auto stop = async::Clock::real().now() + 5s;
  for (;;) {
    auto r = co_await async::timeout(async::Clock::real(), settled ? 300ms : 5s, rx.changed());
    if (!r) {
      if (settled) co_return states;
      ADD_FAILURE() << "no state within 5 s";
      co_return states;
    }
    if (!*r) co_return states;
    ++states;
    auto fresh = read_state();
    settled = fresh && *fresh == rx.borrow_and_update();
    if (async::Clock::real().now() > stop) {
      ADD_FAILURE() << "the states did not settle";
      co_return states;
    }
  }
}

TEST(NetlinkMonitor, ABurstOfChangesGivesAFewStatesEndingInTheFreshDump) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().chain();
  const Namespace& a = (*pair)->a();
  in_namespace(a, [&a](async::Runtime& rt) -> asio::awaitable<void> {
    auto monitor = co_await Monitor::create(rt);
    if (!monitor) {
      ADD_FAILURE() << monitor.error().chain();
      co_return;
    }
    auto rx = monitor->watcher();
    add_fifty(a);
    const int states = co_await states_after_burst(rx);
    EXPECT_GE(states, 1);
    EXPECT_LE(states, 3);
    EXPECT_TRUE(netlink_holds(monitor->current().local_addresses.regular, ip("10.0.1.50")));
  });
}

TEST(NetlinkMonitor, AnOverrunOfTheNotificationSocketStillEndsInTheFreshDump) {
  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error().chain();
  const Namespace& a = (*pair)->a();
  test_support::CapturedLog log("platform::netmon=debug");
  auto entered = a.enter();
  ASSERT_TRUE(entered) << entered.error().chain();
  // One worker: while it is held up, nothing reads the notifications.
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  rt->block_on([&a](async::Runtime& rt) -> asio::awaitable<void> {
    auto net = NetlinkNetwork::open({.receive_buffer = 4096, .notifications = true});
    if (!net) {
      ADD_FAILURE() << net.error().chain();
      co_return;
    }
    std::shared_ptr<Network> network = *net;
    auto monitor = co_await Monitor::create(rt, network);
    if (!monitor) {
      ADD_FAILURE() << monitor.error().chain();
      co_return;
    }
    auto rx = monitor->watcher();
    auto held = std::make_shared<std::atomic<bool>>(false);
    auto hold = async::spawn(rt, [](std::shared_ptr<std::atomic<bool>> held) -> asio::awaitable<void> {
      held->store(true);
      std::this_thread::sleep_for(300ms);  // blocks the only worker on purpose
      co_return;
    }(held));
    co_await eventually([&] { return held->load(); });
    add_fifty(a);
    (void)co_await hold.join();
    const int states = co_await states_after_burst(rx);
    EXPECT_GE(states, 1);
    EXPECT_TRUE(netlink_holds(monitor->current().local_addresses.regular, ip("10.0.1.50")));
  }(*rt));
  EXPECT_TRUE(log.contains(log::Level::Debug, "platform::netmon", "overran"));
}

// Moves this test's process for good: ctest runs each test in a process of its own.
TEST(PrivateNetwork, HoldsOnlyLoopbackAndIsRefusedOnceThreadsRun) {
  auto entered = test_support::net::enter_private_network();
  ASSERT_TRUE(entered) << entered.error().chain();
  auto s = read_state();
  ASSERT_TRUE(s) << s.error().chain();
  ASSERT_EQ(s->interfaces.size(), 1u) << to_string(*s);
  EXPECT_EQ(s->interfaces[0].name, "lo");
  EXPECT_TRUE(s->interfaces[0].up);
  EXPECT_TRUE(s->local_addresses.regular.empty()) << to_string(*s);
  EXPECT_TRUE(netlink_holds(s->local_addresses.loopback, ip("127.0.0.1"))) << to_string(*s);

  std::atomic<bool> stop{false};
  std::thread other([&stop] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  auto again = test_support::net::enter_private_network();
  stop.store(true);
  other.join();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("without other threads"), std::string::npos) << again.error().message();
}

TEST(NetmonWatch, ShowsTheStateAndThenAnAddedAddressAsOneNewLine) {
  auto ns = Namespace::create_lone();
  ASSERT_TRUE(ns) << ns.error().chain();
  // Without address checks, the links' own IPv6 addresses are settled before the tool starts.
  ASSERT_TRUE((*ns)->sh("sysctl -qw net.ipv6.conf.default.accept_dad=0"));
  for (const char* c : {"link add v0 type veth peer name v1", "link set v1 up", "link set v0 up"})
    ASSERT_TRUE((*ns)->ip(c)) << c;
  const std::string out = ::testing::TempDir() + "/netmon-watch-" + (*ns)->name();
  const std::string tool = test_support::binary_dir() + "/tools/netmon-watch";
  auto pid =
      test_support::net::run_command("ip netns exec " + (*ns)->name() + " " + tool + " > " + out + " 2>&1 & echo $!");
  ASSERT_TRUE(pid) << pid.error().chain();
  // Ended however the test ends, so the namespace goes with it.
  struct Interrupt {
    std::string pid;
    ~Interrupt() {
      (void)test_support::net::run_command("kill -INT " + pid + "; for i in $(seq 100); do kill -0 " + pid +
                                           " 2>/dev/null || break; sleep 0.02; done");
    }
  } interrupt{pid->substr(0, pid->find_first_not_of("0123456789"))};
  auto lines = [&out] {
    std::ifstream in(out);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  };
  auto wait_lines = [&](std::size_t n) {
    for (int i = 0; i < 500 && lines().size() < n; ++i) std::this_thread::sleep_for(10ms);
    return lines();
  };
  auto first = wait_lines(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].rfind("state: State { ", 0), 0u) << first[0];
  ASSERT_TRUE((*ns)->ip("addr add 198.51.100.7/24 dev v0"));
  auto after = wait_lines(2);
  std::this_thread::sleep_for(300ms);  // room for a line too many
  after = lines();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].rfind("major: State { ", 0), 0u) << after[1];
  EXPECT_NE(after[1].find("198.51.100.7"), std::string::npos) << after[1];
  std::remove(out.c_str());
}

}  // namespace
}  // namespace platform::netmon

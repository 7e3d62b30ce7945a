/*
 * Drives a Monitor over a network whose states, notices and read failures the test scripts, and
 * checks what its watchers then see. A typical case creates the monitor, takes a watcher, changes
 * the scripted state and awaits the next one; the network's read count shows how often the monitor
 * looked. The watcher is taken before the change, so that the change is new to it. Waits use the
 * real clock and give up after about 5 s, so a missing state fails the test instead of hanging it.
 */
#include "platform/netmon/monitor.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/async/clock.h"
#include "platform/async/timeout.h"
#include "support/netmon/print_state.h"
#include "support/netmon/scripted_network.h"

namespace platform::netmon {

namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using test_support::netmon::ScriptedNetwork;

IpAddress monitor_ip(const char* s) { return boost::asio::ip::make_address(s); }

// Equal arguments give equal states, so the tests can compare whole states. The address must be
// IPv4, because have_v4 is set without looking at it.
State with_address(const char* address, std::optional<std::string> route = std::nullopt) {
  State s;
  s.local_addresses.regular = {monitor_ip(address)};
  s.interfaces = {Interface{"eth0", 2, true, false, {{monitor_ip(address), {}}}}};
  s.have_v4 = true;
  s.default_route_interface = std::move(route);
  return s;
}

// The next state the watcher yields; none (and a test failure) when none comes within 5 s.
asio::awaitable<std::optional<State>> next_state(async::WatchReceiver<State>& rx) {
  auto r = co_await async::timeout(async::Clock::real(), 5s, rx.changed());
  // There are two ways to get nothing: an empty outer result means the time ran out, and a false
  // inner one means that the watcher has ended.
  if (!r || !*r) {
    ADD_FAILURE() << (r ? "the watcher ended" : "no new state within 5 s");
    co_return std::nullopt;
  }
  // Marks the state as seen, so that the next call waits for a later one.
  co_return rx.borrow_and_update();
}

// Waits (polling, at most 5 s) until `done` holds.
template <class Done>
asio::awaitable<bool> eventually(const Done& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) co_return true;
    co_await async::sleep_for(async::Clock::real(), 5ms);
  }
  ADD_FAILURE() << "condition not reached within 5 s";
  co_return false;
}

// With no quiet interval a notice leads to a read without an added wait.
const Monitor::Options kNoDelay{.clock = nullptr, .quiet_interval = 0ms};

// Arguments of a co_await expression that need destroying (a converted shared_ptr, a std::function)
// are named first in these tests: GCC 12 destroys such temporaries twice.

class MonitorTest : public ::testing::Test {
 protected:
  // The body stays alive in this parameter until block_on returns, which matters because a
  // coroutine lambda reaches its captures through the closure object. Bodies use EXPECT or
  // ADD_FAILURE with co_return, since the plain return inside ASSERT macros does not compile in a
  // coroutine.
  void run(std::function<asio::awaitable<void>(async::Runtime&)> body) {
    auto rt = async::Runtime::create({.worker_threads = 2}).value();
    rt->block_on(body(*rt));
  }
};

TEST_F(MonitorTest, PublishesEachStateThatDiffersOnceAndNothingForAnEqualRead) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    auto net = std::make_shared<ScriptedNetwork>(with_address("10.0.0.1"));
    std::shared_ptr<Network> network = net;
    auto monitor = co_await Monitor::create(rt, network, kNoDelay);
    EXPECT_TRUE(monitor);
    if (!monitor) co_return;
    EXPECT_EQ(monitor->current(), with_address("10.0.0.1"));
    // The first read happens within create, so current() is already filled, and a new watcher
    // counts that state as seen.
    EXPECT_EQ(net->reads(), 1u);
    auto rx = monitor->watcher();
    EXPECT_FALSE(rx.has_changed());

    net->change(with_address("10.0.0.2"));
    EXPECT_EQ(co_await next_state(rx), with_address("10.0.0.2"));
    EXPECT_EQ(monitor->current(), with_address("10.0.0.2"));

    // A notice with nothing behind it is read and publishes nothing: the next state is the next
    // version.
    const auto before = net->reads();
    net->notify();
    co_await eventually([&] { return net->reads() > before; });
    net->change(with_address("10.0.0.3"));
    EXPECT_EQ(co_await next_state(rx), with_address("10.0.0.3"));
    // The two changes make versions 1 and 2; publishing the equal read would have made it 3.
    EXPECT_EQ(rx.version(), 2u);
  });
}

TEST_F(MonitorTest, ARequestReadsAtOnceAndRevealsAChangeWithoutNotice) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    auto net = std::make_shared<ScriptedNetwork>(with_address("10.0.0.1"));
    std::shared_ptr<Network> network = net;
    // Notices would wait an hour: only the request can read in time.
    auto monitor = co_await Monitor::create(rt, network, {.clock = nullptr, .quiet_interval = 1h});
    if (!monitor) {
      ADD_FAILURE() << "no monitor";
      co_return;
    }
    auto rx = monitor->watcher();
    net->change(with_address("10.0.0.2"));
    net->change_quietly(with_address("10.0.0.3"));
    EXPECT_TRUE(co_await monitor->network_change());
    EXPECT_EQ(co_await next_state(rx), with_address("10.0.0.3"));
  });
}

TEST_F(MonitorTest, AFailedReadKeepsTheLastStateAndIsTriedAgain) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    auto net = std::make_shared<ScriptedNetwork>(with_address("10.0.0.1"));
    std::shared_ptr<Network> network = net;
    // Set before create, because the first read happens there.
    net->fail_reads(1);
    auto monitor = co_await Monitor::create(rt, network, kNoDelay);
    if (!monitor) {
      ADD_FAILURE() << "no monitor";
      co_return;
    }
    EXPECT_EQ(monitor->current(), State{});  // the first read failed: an empty state, not an error
    auto rx = monitor->watcher();
    EXPECT_EQ(co_await next_state(rx), with_address("10.0.0.1"));
    // One failed read in create and one retry, which came without any notice from the network.
    EXPECT_EQ(net->reads(), 2u);

    // Failures are armed before the change, or its read could succeed first. Reads 3 and 4 then
    // fail and read 5 succeeds, hence the total of 5 below.
    net->fail_reads(2);
    net->change(with_address("10.0.0.2"));
    EXPECT_EQ(co_await next_state(rx), with_address("10.0.0.2"));
    EXPECT_EQ(net->reads(), 5u);
  });
}

TEST_F(MonitorTest, DefaultRouteIsTheCurrentStates) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    State routed = with_address("10.0.0.1", "eth0");
    routed.default_gateway_v4 = boost::asio::ip::make_address_v4("10.0.0.254");
    auto net = std::make_shared<ScriptedNetwork>(routed);
    std::shared_ptr<Network> network = net;
    auto monitor = co_await Monitor::create(rt, network, kNoDelay);
    if (!monitor) {
      ADD_FAILURE() << "no monitor";
      co_return;
    }
    auto route = monitor->default_route();
    EXPECT_TRUE(route && *route == (DefaultRoute{"eth0", boost::asio::ip::make_address_v4("10.0.0.254")}));

    auto rx = monitor->watcher();
    net->change(with_address("10.0.0.1"));
    // default_route() answers from the current state, so the routeless state must be published
    // before asking again.
    co_await next_state(rx);
    route = monitor->default_route();
    EXPECT_FALSE(route);
    if (!route) {
      EXPECT_EQ(route.error().message(), "no default route");
      EXPECT_TRUE(route.error().is_not_found());
    }
  });
}

TEST_F(MonitorTest, DestroyingTheMonitorStopsTheNetworkAndEndsItsWatchers) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    auto net = std::make_shared<ScriptedNetwork>(with_address("10.0.0.1"));
    std::shared_ptr<Network> network = net;
    // Declared outside the block so that the receiver outlives the monitor it came from.
    std::optional<async::WatchReceiver<State>> rx;
    {
      auto monitor = co_await Monitor::create(rt, network, kNoDelay);
      if (!monitor) {
        ADD_FAILURE() << "no monitor";
        co_return;
      }
      rx.emplace(monitor->watcher());
      EXPECT_TRUE(net->watching());
    }
    // Checked with no wait: the network must already be stopped when the monitor's destructor
    // returns.
    EXPECT_FALSE(net->watching());
    auto ended = co_await async::timeout(async::Clock::real(), 5s, rx->changed());
    // A value holding false means that the watcher ended; an empty result would mean that it was
    // still waiting after 5 s.
    EXPECT_TRUE(ended && !*ended) << "the watcher still waits after the monitor is gone";
  });
}

// A network whose notices cannot be set up, as when the kernel refuses the subscription.
class UnwatchableNetwork final : public Network {
 public:
  // Reading succeeds, so only the refused subscription can make creation fail.
  error::Result<State, error::IoError> read() override { return State{}; }
  error::Result<void, error::IoError> watch(async::Runtime&, async::Sender<std::monostate>) override {
    return tl::unexpected(error::IoError(error::IoKind::PermissionDenied, "subscribing: permission denied"));
  }
  void stop() override {}
};

TEST_F(MonitorTest, AFailedSubscriptionFailsCreation) {
  run([](async::Runtime& rt) -> asio::awaitable<void> {
    std::shared_ptr<Network> network = std::make_shared<UnwatchableNetwork>();
    auto monitor = co_await Monitor::create(rt, network, kNoDelay);
    // A failed first read is tolerated, but a refused subscription is not: create returns the
    // network's own error, with its kind kept.
    EXPECT_FALSE(monitor);
    if (!monitor) {
      EXPECT_EQ(monitor.error().kind(), error::IoKind::PermissionDenied);
    }
  });
}

}  // namespace
}  // namespace platform::netmon

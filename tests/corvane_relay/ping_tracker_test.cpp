/*
 * Checks when a PingTracker gives up on a ping, on a virtual clock that moves only when a test
 * moves it. new_ping sets a deadline from the last measured round trip, a matching pong clears it
 * and records a new round trip, and a wait completes at the deadline. Bench joins these: its
 * advance moves the clock and then polls the io_context, so that a completed wait has set `done`
 * before the test looks.
 */
#include "corvane_relay/ping_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"

namespace corvane_relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::async::testing::VirtualClock;
using platform::log::Level;

constexpr std::string_view kTarget = "corvane_relay::ping_tracker";

// A tracker on a virtual clock with one wait running on a local io_context.
struct Bench {
  VirtualClock clock;
  PingTracker tracker{clock};
  // Kept here and not in the coroutine, since the suspended wait goes on using it.
  std::optional<PingTracker::Timeout> wait;
  bool done = false;
  asio::io_context io;  // after what the waits use
  asio::cancellation_signal cancel;

  ~Bench() {
    // A wait that never completes is ended, so nothing stays suspended.
    cancel.emit(asio::cancellation_type::terminal);
    drain();
  }

  void drain() {
    // poll leaves the io_context stopped when it runs out of work; without restart the next poll
    // would return at once and run nothing.
    io.restart();
    io.poll();
  }
  void start_wait() {
    wait.emplace(tracker.timeout());
    done = false;
    // The lambda object is a temporary, gone before the coroutine resumes, so the Bench comes in
    // as a parameter and not as a capture.
    asio::co_spawn(io, [](Bench* b) -> asio::awaitable<void> {
      auto op = b->wait->wait();
      co_await std::move(op);
      b->done = true;
    }(this), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // Runs the coroutine up to its first suspension, so the wait reads the tracker's deadline now
    // and not at the next advance.
    drain();
  }
  void advance(VirtualClock::Duration d) {
    clock.advance(d);
    drain();
  }
  // A ping answered after `rtt`.
  void measure(VirtualClock::Duration rtt) {
    // Moves the clock without polling, as no wait is running yet; the pong then sees exactly `rtt`
    // elapsed.
    const auto data = tracker.new_ping();
    clock.advance(rtt);
    tracker.pong_received(data);
  }
};

TEST(PingTrackerTest, TimeoutFollowsTheLastRoundTripWithinItsBounds) {
  struct Case {
    const char* name;
    std::optional<VirtualClock::Duration> rtt;
    VirtualClock::Duration timeout;
  };
  // The timeout is three times the last round trip, held between 500ms and 5s: 100ms gives 300ms,
  // raised to 500ms; 1s gives 3s; 2s gives 6s, cut to 5s.
  const Case cases[] = {
      {"first ping uses the default", std::nullopt, 5s},
      {"3 x 100ms is raised to the floor", 100ms, 500ms},
      {"3 x 1s", 1s, 3s},
      {"3 x 2s is capped at the default", 2s, 5s},
      {"a zero round trip gives the floor", 0ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    if (c.rtt) b.measure(*c.rtt);
    EXPECT_EQ(b.tracker.last_rtt(), c.rtt);
    const auto sent = b.clock.now();
    // Starts after measure, so that its ping is not among the two events expected below.
    test_support::CapturedLog log("corvane_relay=debug");
    const auto data = b.tracker.new_ping();
    EXPECT_EQ(b.tracker.deadline(), sent + c.timeout);
    b.start_wait();
    // One nanosecond early the wait is still pending; the deadline itself already counts as
    // passed.
    b.advance(c.timeout - 1ns);
    EXPECT_FALSE(b.done);
    b.advance(1ns);
    EXPECT_TRUE(b.done);
    // The lost ping is forgotten: a fresh wait never completes, and its late Pong matches nothing.
    EXPECT_EQ(b.tracker.deadline(), std::nullopt);
    const auto events = log.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "Sending ping to relay server.");
    EXPECT_EQ(events[1].level, Level::Debug);
    EXPECT_EQ(events[1].target, kTarget);
    EXPECT_EQ(events[1].message, "Ping timeout.");
    EXPECT_EQ(events[1].field("data"), debug_ping_data(data));
    b.tracker.pong_received(data);
    EXPECT_EQ(b.tracker.last_rtt(), c.rtt);
  }
}

TEST(PingTrackerTest, WaitStates) {
  enum class Setup { NewTracker, MatchingPong, MismatchedPong, ReplacedPing, DeadlinePassedBeforeWait };
  struct Case {
    const char* name;
    Setup setup;
    std::optional<VirtualClock::Duration> completes_after;  // after the wait started; none: never
  };
  // With no round trip measured the timeout is 5s. The mismatched pong comes 1s after the ping,
  // which leaves 4s; the second ping comes at 2s but gets a full 5s of its own; a clock 6s on is
  // already past the deadline.
  const Case cases[] = {
      {"a new tracker never times out", Setup::NewTracker, std::nullopt},
      {"a matching pong before the deadline", Setup::MatchingPong, std::nullopt},
      {"a pong of other bytes changes nothing", Setup::MismatchedPong, 4s},
      {"a second ping replaces the first", Setup::ReplacedPing, 5s},
      {"a wait made after the deadline completes at once", Setup::DeadlinePassedBeforeWait, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench b;
    switch (c.setup) {
      case Setup::NewTracker:
        break;
      case Setup::MatchingPong: {
        const auto data = b.tracker.new_ping();
        b.clock.advance(40ms);
        b.tracker.pong_received(data);
        EXPECT_EQ(b.tracker.last_rtt(), 40ms);
        break;
      }
      case Setup::MismatchedPong: {
        auto data = b.tracker.new_ping();
        b.clock.advance(1s);
        // One flipped bit in the last byte: a comparison of only the first bytes would take this
        // pong as a match.
        data[7] ^= 1;
        b.tracker.pong_received(data);
        EXPECT_EQ(b.tracker.last_rtt(), std::nullopt);
        break;
      }
      case Setup::ReplacedPing: {
        const auto first = b.tracker.new_ping();
        b.clock.advance(2s);
        const auto second = b.tracker.new_ping();
        // If two pings could carry the same data, the late pong below would be taken for the
        // second one.
        EXPECT_NE(first, second);
        b.tracker.pong_received(first);  // late: matches nothing
        EXPECT_EQ(b.tracker.last_rtt(), std::nullopt);
        break;
      }
      case Setup::DeadlinePassedBeforeWait:
        b.tracker.new_ping();
        b.clock.advance(6s);
        break;
    }
    b.start_wait();
    if (!c.completes_after) {
      // Far longer than any timeout the tracker gives, so a wait still pending here had no
      // deadline.
      b.advance(1h);
      EXPECT_FALSE(b.done);
      continue;
    }
    // For 0s the wait must have completed within start_wait, without the clock moving.
    if (*c.completes_after > 0s) {
      b.advance(*c.completes_after - 1ns);
      EXPECT_FALSE(b.done);
      b.advance(1ns);
    }
    EXPECT_TRUE(b.done);
  }
}

TEST(PingTrackerTest, WaitReadsTheTrackerAtItsFirstPollOnly) {
  // A wait first polled with no ping stays pending even if a ping starts afterwards: the caller
  // makes a fresh wait after every new ping.
  Bench b;
  b.start_wait();
  b.tracker.new_ping();
  // Past the ping's 5s deadline, which this wait never saw.
  b.advance(10s);
  EXPECT_FALSE(b.done);
}

TEST(PingTrackerTest, DefaultTimeoutBelowTheFloorIsAProgrammingError) {
  VirtualClock clock;
  PingTracker tracker(clock, 100ms);
  // The constructor accepts the 100ms; the check fails when new_ping clamps between the 500ms
  // floor and this smaller maximum. EXPECT_DEATH runs the call in a child process and matches the
  // text against its stderr.
  EXPECT_DEATH(tracker.new_ping(), "min <= max");
}

}  // namespace
}  // namespace corvane_relay

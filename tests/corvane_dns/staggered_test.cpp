/*
 * Checks the staggered retry of a lookup: when each jittered attempt starts, which result wins and
 * what the combined error says. Random draws are injected and time is virtual, moved one
 * millisecond at a time by the callback given to drive, so start and end times can be compared as
 * exact numbers. Attempts plays the operation being retried and counts what was made, started and
 * ended, while the timeout test goes through DnsResolver with a scripted backend.
 */
#include "corvane_dns/dns/staggered.h"

#include <gtest/gtest.h>

#include <limits>

#include "corvane_dns/dns/dns_resolver.h"
#include "lookup_harness.h"
#include "platform/async/runtime.h"
#include "platform/async/thread_rng.h"

namespace corvane_dns::dns {
namespace {

using namespace testing;
using platform::async::testing::InjectedDraws;
using platform::async::testing::VirtualClock;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(AddJitter, RangesAtBothEndsAndTheEdges) {
  struct Case {
    std::uint64_t delay;
    std::uint64_t draw;
    std::uint64_t expect;
  };
  // The expected values follow from a window w = delay * 40 / 100 and a result of delay - w / 2 +
  // draw mod w. For 200, w is 80 and the lowest value 160, so draw 79 gives 239 and draw 80 wraps
  // back to 160. For 3, w is 1 and the draw changes nothing.
  const Case cases[] = {
      {200, 0, 160},     {200, 79, 239},     {200, 80, 160},  // r mod w
      {300, 0, 240},     {300, 119, 359},    {600, 0, 480},     {600, 239, 719},
      {1000, 0, 800},    {1000, 399, 1199},  {2000, 0, 1600},   {2000, 799, 2399},
      {3000, 0, 2400},   {3000, 1199, 3599}, {3000, kMax, 2400 + kMax % 1200},
      {3, 7, 3},                                                   // w = 1
      {kMax, 0, kMax - kMax / 200},                                // m saturates
      {kMax, kMax / 100 - 1, kMax},                                // the addition saturates
  };
  for (const Case& c : cases) {
    InjectedDraws draws({c.draw});
    EXPECT_EQ(add_jitter(c.delay).count(), c.expect) << c.delay << " " << c.draw;
    EXPECT_EQ(draws.left(), 0u) << c.delay;
  }
  // Even for 2, 2 * 40 / 100 rounds down to 0, so the window is empty and the delay comes back
  // unchanged.
  for (std::uint64_t d : {0, 1, 2}) {  // nothing to draw from: no draw
    InjectedDraws draws({5});
    EXPECT_EQ(add_jitter(d).count(), d);
    EXPECT_EQ(draws.left(), 1u) << d;
  }
}

// Attempts whose k-th call answers as script[k] after its delay; records when each started (ms).
struct Attempts {
  Attempts(VirtualClock& clock, std::vector<Answer> script) : clock(clock), script(std::move(script)) {}
  VirtualClock& clock;
  std::vector<Answer> script;
  std::shared_ptr<std::vector<long>> started = std::make_shared<std::vector<long>>();
  std::shared_ptr<int> ended = std::make_shared<int>(0);
  std::shared_ptr<int> made = std::make_shared<int>(0);
  async::CancellationToken gate;
  async::Clock::TimePoint origin = clock.now();

  using R = platform::error::Result<int, DnsQueryError>;
  // A call counts as made here, but the coroutine body, and with it the entry in started, runs
  // only once awaited. The lambda captures this, so Attempts must outlive the operation.
  auto maker() {
    return [this] {
      const int k = (*made)++;
      // Calls past the end of the script fail.
      return attempt(k < static_cast<int>(script.size()) ? script[k] : fail(), k);
    };
  }
  // The answer is taken by value because the body runs after maker has returned, when a temporary
  // fail() would be gone.
  asio::awaitable<R> attempt(Answer a, int k) {
    // The destructor counts an attempt as ended both when it returns and when its suspended frame
    // is destroyed.
    struct Ended {
      int& n;
      ~Ended() { ++n; }
    } guard{*ended};
    started->push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - origin).count());
    if (a.kind == Answer::Kind::Hang) {
      // No test cancels the gate, so a hanging attempt ends only when it is stopped from outside.
      auto wait = gate.cancelled();
      co_await std::move(wait);
    } else if (a.after > async::Clock::Duration::zero()) {
      auto wait = async::sleep_for(clock, a.after);
      co_await std::move(wait);
    }
    if (a.kind == Answer::Kind::Fail) co_return tl::unexpected(DnsQueryError::resolve(platform::error::Error("attempt " + std::to_string(k))));
    co_return k;
  }
};

std::string sources_of(const StaggeredError<DnsQueryError>& e) {
  std::string out;
  for (const auto& x : e.errors()) out += (out.empty() ? "" : " ") + (x.cause() ? x.cause()->message() : x.message());
  return out;
}

TEST(RunStaggered, AttemptsStartAtTheirDelaysAndTheFirstSuccessWins) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> delays;
    std::vector<std::uint64_t> draws;
    std::vector<Answer> script;
    std::vector<long> started;  // ms after the start, in start order
    std::string outcome;        // "ok k" or the failed attempts in failure order
    long ends_at;
  };
  // The first attempt starts at 0 and each delay adds one more, timed from the start of the whole
  // run. With delay 200 and draw 79 the second starts and fails at 239, so it is listed before the
  // first, which fails at 1000. With draw 0, a 50 ms success starts at 160 and ends the run at
  // 210.
  const Case cases[] = {
      {"no delays: one attempt, one error", {}, {}, {fail()}, {0}, "attempt 0", 0},
      {"a 0 in the list starts at once and draws nothing", {0, 200}, {0}, {fail(), fail(), fail()}, {0, 0, 160},
       "attempt 0 attempt 1 attempt 2", 160},
      {"a fast failure while an earlier attempt waits comes first", {200}, {79}, {fail(1000ms), fail()}, {0, 239},
       "attempt 1 attempt 0", 1000},
      {"a success ends it; the rest never start", {200, 300, 600, 1000, 2000, 3000}, {0, 0, 0, 0, 0, 0},
       {hang(), addrs({}, 50ms)}, {0, 160}, "ok 1", 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    Attempts attempts(clock, c.script);
    InjectedDraws draws(c.draws);
    auto op = run_staggered(clock, attempts.maker(), std::span<const std::uint64_t>(c.delays));
    auto r = rt->block_on(drive(std::move(op), [&] { clock.advance(1ms); }));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - attempts.origin).count(), c.ends_at);
    // Each nonzero delay uses its draw, even when a success keeps later attempts from starting.
    EXPECT_EQ(draws.left(), 0u);
    EXPECT_EQ(*attempts.made, static_cast<int>(c.delays.size() + 1));  // all made up front
    EXPECT_EQ(r->has_value() ? "ok " + std::to_string(**r) : sources_of(r->error()), c.outcome);
    // Nothing more starts later, and every attempt that started has ended.
    rt->block_on(pass_time(&clock, 5s));
    // Five more seconds goes beyond the latest start a delay of 3000 can give, 3599 ms.
    EXPECT_EQ(*attempts.started, c.started);
    EXPECT_EQ(*attempts.ended, static_cast<int>(attempts.started->size()));
  }
}

TEST(RunStaggered, AllAttemptsTimingOutEndBetween5400And6600Ms) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  struct Case {
    std::vector<std::uint64_t> draws;
    long ends_at;
  };
  // The 3 s timeout runs from each attempt's own start, so the last one decides: 2400 + 3000 =
  // 5400, and 3599 + 3000 = 6599.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, 5400},               // every attempt at 80 %: the last starts at 2400
      {{79, 119, 239, 399, 799, 1199}, 6599},   // every one at its latest: the last at 3599
  };
  for (const Case& c : cases) {
    VirtualClock clock;
    auto backend = std::make_shared<ScriptedBackend>(clock, std::vector<Answer>{hang()}, std::vector<Answer>{});
    DnsResolver resolver(backend, &clock);
    InjectedDraws draws(c.draws);
    const auto start = clock.now();
    auto op = resolver.lookup_ipv4_staggered("relay.test", 3s, STAGGER_DELAYS_MS);
    auto out = rt->block_on(drive(std::move(op), [&] { clock.advance(1ms); }));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(), c.ends_at);
    // One error for the immediate attempt and one for each of the six delays.
    EXPECT_EQ(out->error().errors().size(), 7u);
    for (const auto& e : out->error().errors()) EXPECT_EQ(e.kind(), DnsQueryErrorKind::Timeout);
    EXPECT_EQ(backend->a_calls, 7);
    EXPECT_EQ(backend->ended, 7);
  }
}

TEST(StaggeredError, TextDebugFormAndUseAsASource) {
  StaggeredError<DnsQueryError> e(
      {DnsQueryError::timeout(), DnsQueryError::no_response(), DnsQueryError::resolve(platform::error::Error("x"))});
  // The messages follow one another with no separator.
  EXPECT_EQ(e.message(), "no calls succeeded: [Request timed outNo responseFailed to resolve]");
  EXPECT_EQ(platform::error::alternate_debug(e).rfind("StaggeredError { errors: [Timeout { meta: ", 0), 0u)
      << platform::error::alternate_debug(e);
  EXPECT_NE(platform::error::alternate_debug(e).find("}, NoResponse { meta: "), std::string::npos);
  EXPECT_EQ(platform::error::context("probe failed", e).chain(),
            "probe failed: no calls succeeded: [Request timed outNo responseFailed to resolve]");
}

}  // namespace
}  // namespace corvane_dns::dns

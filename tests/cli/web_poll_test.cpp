// The wait of `kestrune web` for the gateway on a virtual clock: when each check runs, which answers
// end it, and the six-hour deadline that never cuts a wait short.

#include "cli/commands/web_poll.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"

namespace cli::commands {
namespace {

using namespace std::chrono_literals;
using core::cloud::WebLinkStatus;
using platform::async::asio::awaitable;
using platform::async::testing::VirtualClock;
using platform::error::Error;

struct PollRun {
  std::vector<long> checked_at;  // seconds after the start, one per check
  long ended_at = -1;
  std::string outcome;  // "ready SIZE" or "error: MESSAGE"
};

// Answers the checks from `answers` at once (an empty answer fails the check), the last one for
// ever; advances the clock `waits` times by the poll interval.
PollRun drive(std::vector<std::string> answers, std::size_t waits) {
  auto rt = *platform::async::Runtime::create();
  VirtualClock clock;
  PollRun run;
  const auto start = clock.now();
  auto seconds = [&clock, start] { return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count()); };
  WebStatusCheck check = [&run, &answers, &seconds]() -> awaitable<platform::error::Result<WebLinkStatus>> {
    run.checked_at.push_back(seconds());
    const std::string answer = answers[std::min(run.checked_at.size(), answers.size()) - 1];
    if (answer.empty()) co_return tl::unexpected(Error("could not check the gateway"));
    co_return WebLinkStatus{answer, 42};
  };
  rt->block_on([](VirtualClock* clock, PollRun* run, WebStatusCheck check, std::size_t waits,
                  std::function<long()> seconds) -> awaitable<void> {
    auto task = platform::async::spawn(wait_for_web_link(*clock, clock->now() + kWebGiveUpAfter, std::move(check)));
    for (std::size_t i = 0; i < waits; ++i) {
      co_await clock->wait_for_timers(1);
      clock->advance(kWebPollInterval);
    }
    auto joined = co_await task.join();
    run->ended_at = seconds();
    const auto& result = *joined;
    run->outcome = result ? result->status + " " + std::to_string(result->size) : "error: " + result.error().message();
  }(&clock, &run, std::move(check), waits, seconds));
  return run;
}

TEST(WebPoll, FinalAnswersEndTheWaitAndOthersAreCheckedAgainTwoSecondsLater) {
  const struct {
    std::vector<std::string> answers;
    std::string outcome;
    std::vector<long> checked_at;
  } cases[] = {
      {{"ready"}, "ready 42", {0}},
      {{"working", "Ready", " ready ", "", "ready"}, "error: could not check the gateway", {0, 2, 4, 6}},
      {{"working", "Ready", " ready ", "READY", "ready"}, "ready 42", {0, 2, 4, 6, 8}},
      {{"pulling", "error"}, "error: the gateway could not fetch the file", {0, 2}},
      {{"expired"}, "error: the link expired before the upload finished", {0}},
      {{"Error", "Expired", "expired ", "expired"}, "error: the link expired before the upload finished", {0, 2, 4, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    const PollRun run = drive(c.answers, c.checked_at.size() - 1);
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.checked_at, c.checked_at);
  }
}

TEST(WebPoll, AGatewayThatNeverFinishesIsGivenUpAfterSixHoursWithoutCuttingAWait) {
  // Checks at 0, 2, ..., 21,598 s; the wait after the last one runs its full two seconds, and the
  // deadline is found at 21,600 s, before a check that never starts.
  const PollRun run = drive({"working"}, 10'800);
  EXPECT_EQ(run.outcome, "error: gave up waiting for the gateway — the link may still complete; check it in a browser");
  ASSERT_FALSE(run.checked_at.empty());
  EXPECT_EQ(run.checked_at.front(), 0);
  EXPECT_EQ(run.checked_at.back(), 21'598);
  EXPECT_EQ(run.checked_at.size(), 10'800u);
  EXPECT_EQ(run.ended_at, 21'600);
}

}  // namespace
}  // namespace cli::commands

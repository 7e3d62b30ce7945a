/*
 * Checks the logging macros against an installed subscriber: which events pass its filter, which
 * spans they carry, who receives them when scopes nest, and how lines reach a file descriptor.
 * Three cases install a CapturedLog and inspect the recorded events; the other two put an FdSink
 * behind a ScopedSubscriber, writing to a pipe or to a device that refuses writes. The subscriber
 * is in force only for its scope, so each case logs inside that scope.
 */
#include "platform/log/subscriber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/log/fd_sink.h"
#include "platform/log/log.h"
#include "support/log/captured_log.h"

namespace platform::log {
namespace {

TEST(SubscriberTest, MacrosReachTheCaptureOnlyWhenTheFilterAllows) {
  // The bare "warn" is the level for targets without a directive of their own, while cli gets
  // debug. So cli's debug event and the page store's error pass, and cli's trace and mosk's info
  // do not: two events.
  test_support::CapturedLog log("warn,cli=debug");
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  KESTRUNE_DEBUG("cli", "dispatch", {"command", std::string("id")});
  KESTRUNE_TRACE("cli", "hidden", {"n", count()});
  KESTRUNE_INFO("mosk", "hidden");
  KESTRUNE_ERROR("mosk::page_store", "torn page", {"page", 12u});
  EXPECT_EQ(evaluated, 0);  // a disabled event's fields are never evaluated

  auto events = log.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].field("command"), "id");
  EXPECT_TRUE(log.contains(Level::Error, "mosk::page_store", "torn"));
  EXPECT_NE(events[1].line.find(" ERROR mosk::page_store: torn page page=12\n"), std::string::npos);
}

TEST(SubscriberTest, CapturesNestAndRestore) {
  test_support::CapturedLog outer("info");
  {
    test_support::CapturedLog inner("off");
    KESTRUNE_ERROR("cli", "swallowed");
    // The innermost capture alone decides: with "off" not even an error is enabled, although the
    // outer "info" would let it through.
    EXPECT_FALSE(detail::level_may_be_enabled(Level::Error));
  }
  KESTRUNE_INFO("cli", "seen");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "seen");
}

TEST(SubscriberTest, SpansArePerThread) {
  test_support::CapturedLog log("trace");
  Span conn("conn", {{"id", 1}});
  // Joining before the next event fixes the order, so events[0] is the thread's. It carries "job"
  // without "conn", though conn is open on the parent.
  std::thread([] {
    Span job("job");
    KESTRUNE_INFO("core", "on the other thread");
  }).join();
  KESTRUNE_INFO("core", "here");
  {
    // A null context hides conn for this block while the span itself stays open.
    SpanContextScope none(nullptr);
    KESTRUNE_INFO("core", "outside");
  }
  auto events = log.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].spans, std::vector<std::string>{"job"});
  EXPECT_EQ(events[1].spans, std::vector<std::string>{"conn"});
  EXPECT_TRUE(events[2].spans.empty());
}

TEST(SubscriberTest, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nothing reads until the threads are joined, so the pipe must hold all the output: 800 lines of
  // about 360 bytes come to some 288,000, well under 1 MiB. In a smaller pipe the writers could
  // block and the join would never return.
  ASSERT_EQ(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20) > 0, true);
  auto sink = std::make_shared<FdSink>(fds[1], false);
  {
    ScopedSubscriber scope(Filter::parse("trace").value(), sink);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) KESTRUNE_INFO("core", "line", {"thread", t}, {"pad", std::string(300, 'x')});
      });
    }
    for (auto& th : threads) th.join();
  }
  // The loop below ends when read returns 0, which a pipe gives only once its write end is closed.
  close(fds[1]);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < all.size();) {
    auto end = all.find('\n', pos);
    // Must stop the test: npos + 1 wraps to 0, and the loop would begin again at the first line.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(all.data() + pos, end - pos);
    EXPECT_NE(line.find(" INFO core: line thread="), std::string_view::npos) << line;
    // 305 is the 5 characters of " pad=" and the 300 of the padding, so another thread's text
    // inside the tail would show.
    EXPECT_EQ(line.substr(line.size() - 305), " pad=" + std::string(300, 'x'));
    ++lines;
    pos = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(SubscriberTest, WriteFailureIsReportedOnceOnStandardError) {
  // Every write to /dev/full fails with ENOSPC, the source of the message expected below.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  auto sink = std::make_shared<FdSink>(full, false);
  testing::internal::CaptureStderr();
  {
    ScopedSubscriber scope(Filter::parse("info").value(), sink);
    KESTRUNE_INFO("cli", "lost");
    KESTRUNE_INFO("cli", "lost again");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  close(full);
  EXPECT_EQ(err, "kestrune: cannot write a log line: No space left on device\n");
}

}  // namespace
}  // namespace platform::log

#include "platform/progress/progress_bar.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/code_points.h"

namespace platform::progress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTemplate =
    "  {spinner} [{elapsed_precise}] {bytes}/{total_bytes} ({bytes_per_sec}) {wide_bar}";

ProgressStyle style_of(std::string_view text) {
  auto style = ProgressStyle::parse(text);
  EXPECT_TRUE(style.has_value()) << (style ? "" : style.error().message());
  return style ? std::move(*style) : ProgressStyle{};
}

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<Clock::time_point> at = std::make_shared<Clock::time_point>(Clock::time_point{} + 1000h);
  std::function<Clock::time_point()> fn() const {
    return [at = at] { return *at; };
  }
  void advance(Clock::duration d) const { *at += d; }
};

// A real pseudo-terminal: the bar writes to the follower side, the test reads the leader side.
struct Pty {
  int leader = -1;
  int follower = -1;
  explicit Pty(unsigned short cols) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = 24;
    if (openpty(&leader, &follower, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    termios raw{};
    tcgetattr(follower, &raw);
    cfmakeraw(&raw);  // bytes arrive as written (no "\n" -> "\r\n")
    tcsetattr(follower, TCSANOW, &raw);
  }
  ~Pty() {
    close(leader);
    close(follower);
  }
  std::string drain() const {
    std::string out;
    for (;;) {
      pollfd p{leader, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) break;
      char buf[4096];
      ssize_t n = read(leader, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// The lines a terminal output holds: each redraw starts with "\r" and ends with the erase code.
std::vector<std::string> redraws(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while ((at = out.find('\r', at)) != std::string::npos) {
    std::size_t end = out.find("\x1b[K", at);
    if (end == std::string::npos) break;
    lines.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return lines;
}

TEST(ProgressStyle, RefusesUnknownAndUnclosedPlaceholders) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  for (const Case& c : {Case{"{bytes} {eta}", "unknown placeholder in progress template: {eta}"},
                        Case{"{bytes", "unclosed placeholder in progress template"}}) {
    auto style = ProgressStyle::parse(c.text);
    ASSERT_FALSE(style.has_value()) << c.text;
    EXPECT_EQ(style.error().message(), c.message);
  }
  EXPECT_TRUE(ProgressStyle::parse("{{literal}} {bytes}").has_value());
}

std::string bar_of(std::size_t filled, std::size_t empty) {
  std::string out;
  for (std::size_t i = 0; i < filled; ++i) out += "\u2588";
  for (std::size_t i = 0; i < empty; ++i) out += "\u2591";
  return out;
}

TEST(ProgressBar, RendersEveryPlaceholderAtTheGivenWidth) {
  struct Case {
    std::uint64_t length, position;
    Clock::duration elapsed;
    std::size_t width;
    std::string line;
  };
  const Case cases[] = {
      // Length 0: the bar part stays empty while the position counts up.
      {0, 5000, 2s, 60, "[00:00:02] 4.88 KiB/0 B (2.44 KiB/s) " + bar_of(0, 23)},
      // Half way: half the bar filled; 1 h 2 min 5 s.
      {4096, 2048, 3725s, 50, "[01:02:05] 2.00 KiB/4.00 KiB (0 B/s) " + bar_of(6, 7)},
      // Beyond the length: full, never more.
      {10, 20, 1s, 34, "[00:00:01] 20 B/10 B (20 B/s) " + bar_of(4, 0)},
      // No time yet: rate 0; the text alone is wider than the terminal: no bar, the line cut.
      {1, 0, 0s, 12, "[00:00:00] 0"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    ProgressBar bar(c.length, style_of("[{elapsed_precise}] {bytes}/{total_bytes} ({bytes_per_sec}) {wide_bar}"),
                    {.fd = -1, .now = clock.fn()});
    clock.advance(c.elapsed);
    bar.set_position(c.position);
    EXPECT_EQ(bar.render(c.width), c.line) << "width " << c.width;
  }
}

TEST(ProgressBar, OnATerminalRedrawsAtMostTwentyTimesASecondAndClearsWhenFinished) {
  Pty pty(60);
  ManualClock clock;
  ProgressBar bar(0, style_of(kTemplate), {.fd = pty.follower, .now = clock.fn()});
  EXPECT_TRUE(bar.is_drawn());
  // Drawn at once, below whatever came before.
  auto first = redraws(pty.drain());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], testing::StartsWith("  \u280b [00:00:00] 0 B/0 B (0 B/s) "));

  // 1,000 reports 1 ms apart: one second, so at most 20 redraws, and the last position is shown.
  for (int i = 1; i <= 1000; ++i) {
    clock.advance(1ms);
    bar.set_position(static_cast<std::uint64_t>(i) * 1024);
  }
  auto lines = redraws(pty.drain());
  EXPECT_EQ(lines.size(), 20u);
  for (const auto& line : lines) {
    EXPECT_EQ(text::code_point_count(line), 60u) << line;  // the bar fills the terminal's width
    EXPECT_THAT(line, testing::HasSubstr("/0 B ("));
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("\u2588")));  // length 0: nothing filled
  }
  EXPECT_THAT(lines.back(), testing::HasSubstr("[00:00:01] 1000.00 KiB/0 B (1000.00 KiB/s)"));
  // The spinner turns from one redraw to the next.
  EXPECT_NE(lines[0].substr(0, 5), lines[1].substr(0, 5));

  bar.finish_and_clear();
  EXPECT_EQ(pty.drain(), "\r\x1b[K");
  EXPECT_TRUE(bar.is_finished());
  clock.advance(1s);
  bar.set_position(1);  // ignored after the end
  EXPECT_EQ(pty.drain(), "");
}

TEST(ProgressBar, FollowsTheTerminalWidthAtEveryRedraw) {
  Pty pty(50);
  ManualClock clock;
  ProgressBar bar(100, style_of(kTemplate), {.fd = pty.follower, .now = clock.fn()});
  pty.drain();
  winsize ws{};
  ws.ws_col = 30;
  ws.ws_row = 24;
  ioctl(pty.leader, TIOCSWINSZ, &ws);
  clock.advance(100ms);
  bar.set_position(50);
  auto lines = redraws(pty.drain());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text::code_point_count(lines[0]), 30u) << lines[0];
}

TEST(ProgressBar, TheLastHandleGoingAbandonsTheBarWhereItStood) {
  Pty pty(70);
  ManualClock clock;
  {
    ProgressBar bar(1000, style_of(kTemplate), {.fd = pty.follower, .now = clock.fn()});
    ProgressBar callback_handle = bar;  // a second holder of the same bar
    pty.drain();
    clock.advance(10ms);
    callback_handle.set_position(500);  // too soon for a redraw
    EXPECT_EQ(pty.drain(), "");
    { ProgressBar gone = std::move(callback_handle); }
    EXPECT_EQ(pty.drain(), "");  // the command still holds it
  }
  // Drawn once more as it stood, then below it.
  std::string out = pty.drain();
  ASSERT_THAT(out, testing::EndsWith("\x1b[K\n"));
  auto lines = redraws(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("500 B/1000 B"));
  EXPECT_THAT(lines[0], testing::HasSubstr("\u2588\u2591"));  // half filled
}

TEST(ProgressBar, WritesNothingWhenTheTargetIsNotATerminal) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  {
    ProgressBar bar(0, style_of(kTemplate), {.fd = fds[1]});
    EXPECT_FALSE(bar.is_drawn());
    bar.set_position(10);
    bar.set_length(20);
    bar.abandon();
    ProgressBar other(0, style_of(kTemplate), {.fd = fds[1]});
    other.finish_and_clear();
    ProgressBar dropped(0, style_of(kTemplate), {.fd = fds[1]});
  }
  char buf[16];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(fds[0]);
  close(fds[1]);
}

TEST(ProgressBar, HandlesOnSeveralThreadsNeverInterleaveALine) {
  Pty pty(80);
  ProgressBar bar(4u * 100000u, style_of(kTemplate), {.fd = pty.follower, .min_redraw_interval = 0ns});
  std::atomic<bool> stop = false;
  std::string out;
  std::thread reader([&] {
    while (!stop) out += pty.drain();
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([bar, t]() mutable {
      for (std::uint64_t i = 0; i < 300; ++i) bar.set_position(t * 100000u + i);
    });
  }
  for (auto& w : writers) w.join();
  bar.finish_and_clear();
  stop = true;
  reader.join();
  out += pty.drain();
  auto lines = redraws(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "");  // the clearing
  lines.pop_back();
  EXPECT_GE(lines.size(), 1200u);
  for (const auto& line : lines) {
    ASSERT_EQ(line.find('\r'), std::string::npos);
    ASSERT_EQ(text::code_point_count(line), 80u);
  }
}

}  // namespace
}  // namespace platform::progress

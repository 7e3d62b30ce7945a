/*
 * Checks how the time since a stored moment is worded: in whole units, rounded down, with future
 * moments shown as zero.
 */
#include "cli/commands/history_age.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace cli::commands {
namespace {

TEST(HistoryAge, EachUnitStartsAtItsBoundary) {
  constexpr std::int64_t kNow = 1'700'000'000;
  struct Case {
    std::int64_t age;
    const char* text;
  };
  // 10 * 86'400 + 86'399 is one second short of eleven days and still reads "10d ago".
  for (const Case& c : {Case{0, "0s ago"}, Case{59, "59s ago"}, Case{60, "1m ago"}, Case{3'599, "59m ago"},
                        Case{3'600, "1h ago"}, Case{86'399, "23h ago"}, Case{86'400, "1d ago"},
                        Case{10 * 86'400 + 86'399, "10d ago"}, Case{-1, "0s ago"}, Case{-100'000, "0s ago"}})
    EXPECT_EQ(age_text(kNow, kNow - c.age), c.text) << c.age;
}

TEST(HistoryAge, ExtremeStoredTimesDoNotOverflow) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The true difference exceeds 64 bits, so the expected age is capped at kMax before dividing
  // into days.
  EXPECT_EQ(age_text(1'700'000'000, kMin), std::to_string(kMax / 86'400) + "d ago");
  EXPECT_EQ(age_text(0, kMax), "0s ago");
  EXPECT_EQ(age_text(kMax, kMin), std::to_string(kMax / 86'400) + "d ago");
}

}  // namespace
}  // namespace cli::commands

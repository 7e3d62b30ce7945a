/*
 * Checks how ReportHistory turns a run's raw latencies into a finished report: it picks the
 * preferred relay, fills in mapping flags from the last report, and files the result in a window
 * keyed by the clock's time. The tests build a run with measured(), seed last_report or
 * report_history directly where a past is needed, call finalize_report, and compare the returned
 * report with the stored state. Time comes from a VirtualClock, so ages are exact to the
 * nanosecond and two calls without an advance fall on the same instant.
 */
#include "corvane/net_report/report_history.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <tuple>

#include "support/async/virtual_clock.h"

namespace corvane::net_report {
namespace {

using namespace std::chrono_literals;
using platform::async::testing::VirtualClock;

RelayUrl history_url(const char* text) { return RelayUrl::parse(text).value(); }

const char* const kRelayA = "https://a.example/";
const char* const kRelayB = "https://b.example/";
const char* const kC = "https://c.example/";

constexpr ProbeProto kHttps = ProbeProto::Https;
constexpr ProbeProto kV4 = ProbeProto::QadIpv4;
constexpr ProbeProto kV6 = ProbeProto::QadIpv6;

using Entries = std::initializer_list<std::tuple<ProbeProto, const char*, Latency>>;

// The entries go through update_relay, so the order in which a case lists them does not matter.
// Everything but the latency tables stays at its default.
Report measured(Entries entries) {
  Report r;
  for (const auto& [proto, relay, latency] : entries) r.relay_latency.update_relay(history_url(relay), latency, proto);
  return r;
}

// Holds a preference but no latencies, so whatever latency the old relay is credited with has to
// come from the run being finalized.
Report preferring(const char* relay) {
  Report r;
  r.preferred_relay = history_url(relay);
  return r;
}

std::optional<std::string> text_of(const std::optional<RelayUrl>& relay) {
  if (!relay) return std::nullopt;
  return relay->text();
}

TEST(FinalizeReport, AFirstRunTakesTheSmallestLatencyTheFirstInIterationOrderOnATie) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<std::string> want;
  };
  // In the second row A has 30ms and 10ms; its 10ms beats B's 20ms. In the two ties across tables
  // the URL order alone would choose A, so B and C winning shows that the table order decides
  // first.
  const Case cases[] = {
      {"smallest wins", {{kHttps, kRelayA, 30ms}, {kV4, kRelayB, 20ms}, {kV6, kC, 25ms}}, kRelayB},
      {"a relay counts with its best table", {{kHttps, kRelayA, 30ms}, {kV6, kRelayA, 10ms}, {kV4, kRelayB, 20ms}}, kRelayA},
      {"tie in one table: the first URL", {{kHttps, kRelayB, 20ms}, {kHttps, kRelayA, 20ms}}, kRelayA},
      {"tie across tables: https before ipv4 before ipv6", {{kV6, kRelayA, 20ms}, {kV4, kC, 20ms}, {kHttps, kRelayB, 20ms}}, kRelayB},
      {"tie between ipv4 and ipv6", {{kV6, kRelayA, 20ms}, {kV4, kC, 20ms}}, kC},
      {"empty tables: none", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    ReportHistory h(clock);
    const Report out = h.finalize_report(measured(c.entries));
    EXPECT_EQ(text_of(out.preferred_relay), c.want);
    // The choice has to reach last_report as well, because the next run reads its previous relay
    // from there.
    EXPECT_EQ(h.last_report, out);
    ASSERT_EQ(h.report_history.size(), 1u);
    EXPECT_EQ(h.report_history.at(clock.now()), out);
  }
}

TEST(FinalizeReport, APreviousRelayYieldsOnlyToOneAtMostTwoThirdsOfItsCurrentLatency) {
  struct Case {
    const char* name;
    Entries entries;
    std::optional<std::string> want;
  };
  // The bound is a whole-nanosecond third, doubled. In the third row 30,000,002 / 3 gives
  // 10,000,000, doubled 20,000,000, and B's 20,000,001 is above it, so A stays; an exact
  // 20,000,001.33 would have let B win. A's current latency is looked up in ipv6, then ipv4, then
  // https, not by smallest: with A at 30ms https and 60ms ipv4 the bound is 40ms, so B's 25ms
  // wins, while a bound of 20ms from the https value would have kept A.
  const Case cases[] = {
      {"B at 20ms against A at 30ms: exactly two thirds", {{kV4, kRelayA, 30ms}, {kV4, kRelayB, 20ms}}, kRelayB},
      {"B at 21ms against A at 30ms", {{kV4, kRelayA, 30ms}, {kV4, kRelayB, 21ms}}, kRelayA},
      {"two thirds drops the remainder of the third", {{kV4, kRelayA, 30ms + 2ns}, {kV4, kRelayB, 20ms + 1ns}}, kRelayA},
      {"A measured only by HTTPS at 90ms, B at 50ms", {{kHttps, kRelayA, 90ms}, {kV4, kRelayB, 50ms}}, kRelayB},
      {"A's current latency is its ipv4 value, not its smaller https one",
       {{kHttps, kRelayA, 30ms}, {kV4, kRelayA, 60ms}, {kV4, kRelayB, 25ms}}, kRelayB},
      {"A's ipv4 value counts over a larger https one", {{kHttps, kRelayA, 60ms}, {kV4, kRelayA, 30ms}, {kV6, kRelayB, 25ms}}, kRelayA},
      {"A's ipv6 value counts over its ipv4 one", {{kV4, kRelayA, 30ms}, {kV6, kRelayA, 60ms}, {kHttps, kRelayB, 25ms}}, kRelayB},
      {"A not measured: given up", {{kV4, kRelayB, 50ms}}, kRelayB},
      {"A still the fastest", {{kV4, kRelayA, 10ms}, {kV4, kRelayB, 50ms}}, kRelayA},
      {"empty tables: none, even though A was preferred", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    ReportHistory h(clock);
    // Only last_report is seeded; report_history stays empty, so no older latency can sway these
    // rows.
    h.last_report = preferring(kRelayA);
    EXPECT_EQ(text_of(h.finalize_report(measured(c.entries)).preferred_relay), c.want);
  }
}

TEST(FinalizeReport, AFullRunWithoutALastReportChoosesWithoutHysteresis) {
  VirtualClock clock;
  ReportHistory h(clock);
  EXPECT_EQ(text_of(h.finalize_report(measured({{kV4, kRelayA, 30ms}, {kV4, kRelayB, 40ms}})).preferred_relay), kRelayA);
  // Each run needs its own instant: without the advance the next report would replace this one and
  // the count at the end would not reach three.
  clock.advance(5s);
  EXPECT_EQ(text_of(h.finalize_report(measured({{kV4, kRelayA, 30ms}, {kV4, kRelayB, 25ms}})).preferred_relay), kRelayA);
  clock.advance(5s);
  // On the second run B's 25ms missed the 20ms bound and A stayed. With no last report the same
  // figures are compared directly, and 25ms beats 30ms. The reset leaves report_history alone.
  h.last_report.reset();  // what a full run does first
  EXPECT_EQ(text_of(h.finalize_report(measured({{kV4, kRelayA, 30ms}, {kV4, kRelayB, 25ms}})).preferred_relay), kRelayB);
  EXPECT_EQ(h.report_history.size(), 3u);
}

TEST(FinalizeReport, TheWindowKeepsEntriesUpToExactlyItsLengthAndCountsTheirLatencies) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;  // negative: keyed after now
    bool kept;
  };
  // The last row's key lies 400s ahead, further than the window is long, and is still kept: only
  // age is limited, and an entry from the future has none.
  const Case cases[] = {
      {"two minutes old", 120s, true},
      {"exactly 300s old", 300s, true},
      {"300s and 1ns old", 300s + 1ns, false},
      {"keyed after now counts as aged zero", -400s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    // Moves far enough from the clock's start that the oldest key, 300s and 1ns back, still falls
    // after it.
    clock.advance(1h);
    ReportHistory h(clock);
    // An older run measured B far lower than this one does.
    h.report_history[clock.now() - c.age] = measured({{kV4, kRelayB, 10ms}});
    // If the old entry is kept, B counts with min(10ms, 30ms) = 10ms and beats A's 20ms; if it is
    // pruned, B has only 30ms and A wins.
    const Report out = h.finalize_report(measured({{kV4, kRelayA, 20ms}, {kV4, kRelayB, 30ms}}));
    EXPECT_EQ(text_of(out.preferred_relay), c.kept ? kRelayB : kRelayA);
    EXPECT_EQ(h.report_history.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(h.report_history.count(clock.now() - c.age), c.kept ? 1u : 0u);
    // The window lends latencies to the choice only; the report keeps its own.
    EXPECT_EQ(out.relay_latency.ipv4.at(history_url(kRelayB)), 30ms);
  }
}

TEST(FinalizeReport, OnlyRelaysOfTheCurrentReportAreCandidates) {
  VirtualClock clock;
  ReportHistory h(clock);
  // This entry is inside the window and has the lowest latency of all, so C would win if the
  // window could nominate relays.
  h.report_history[clock.now() - 60s] = measured({{kV4, kC, 1ms}});
  EXPECT_EQ(text_of(h.finalize_report(measured({{kV4, kRelayA, 20ms}})).preferred_relay), kRelayA);
}

TEST(FinalizeReport, AReportOfTheSameInstantReplacesTheEntry) {
  VirtualClock clock;
  ReportHistory h(clock);
  (void)h.finalize_report(measured({{kV4, kRelayA, 20ms}}));
  // The clock has not moved, so this report gets the same key as the one before.
  const Report second = h.finalize_report(measured({{kV4, kRelayB, 30ms}}));
  ASSERT_EQ(h.report_history.size(), 1u);
  EXPECT_EQ(h.report_history.begin()->second, second);
}

TEST(FinalizeReport, MappingFlagsComeFromTheLastReportOnlyWhereTheRunMeasuredNone) {
  struct Case {
    const char* name;
    bool has_last;
    std::optional<bool> run_v4;
    std::optional<bool> run_v6;
    std::optional<bool> want_v4;
    std::optional<bool> want_v6;
  };
  // The last report holds true for IPv4 and false for IPv6, so a mix-up of the families would show
  // in the first row. The second row measures the opposite of both, which shows that a measured
  // false is not taken for a missing value.
  const Case cases[] = {
      {"none measured: both carried", true, std::nullopt, std::nullopt, true, false},
      {"measured: its own kept", true, false, true, false, true},
      {"one of each", true, std::nullopt, true, true, true},
      {"no last report: nothing carried", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    ReportHistory h(clock);
    if (c.has_last) {
      h.last_report = Report{};
      h.last_report->mapping_varies_by_dest_ipv4 = true;
      h.last_report->mapping_varies_by_dest_ipv6 = false;
    }
    Report run = measured({{kV4, kRelayA, 20ms}});
    run.mapping_varies_by_dest_ipv4 = c.run_v4;
    run.mapping_varies_by_dest_ipv6 = c.run_v6;
    const Report out = h.finalize_report(run);
    EXPECT_EQ(out.mapping_varies_by_dest_ipv4, c.want_v4);
    EXPECT_EQ(out.mapping_varies_by_dest_ipv6, c.want_v6);
    EXPECT_EQ(h.last_report, out);
  }
}

}  // namespace
}  // namespace corvane::net_report

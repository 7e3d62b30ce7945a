/*
 * Completes a run's report: takes unknown mapping flags from the last report, prefers the relay
 * with the smallest latency within the history window, and records the result for the next call.
 */
#include "corvane/net_report/report_history.h"

#include <vector>

namespace corvane::net_report {

namespace {

// Two thirds in whole nanoseconds: the third rounded down, then doubled.
Latency two_thirds(Latency l) { return Latency((l.count() / 3) * 2); }

}  // namespace

Report ReportHistory::finalize_report(Report report) {
  std::optional<RelayUrl> prev_relay;
  if (last_report) {
    prev_relay = last_report->preferred_relay;
    if (!report.mapping_varies_by_dest_ipv4) report.mapping_varies_by_dest_ipv4 = last_report->mapping_varies_by_dest_ipv4;
    if (!report.mapping_varies_by_dest_ipv6) report.mapping_varies_by_dest_ipv6 = last_report->mapping_varies_by_dest_ipv6;
  }

  const auto now = clock_->now();
  RelayLatencies window;
  std::vector<platform::async::Clock::TimePoint> expired;
  for (const auto& [at, past] : report_history) {
    // An entry dated after `now` counts as age zero and stays in the window.
    const auto age = now > at ? now - at : platform::async::Clock::Duration::zero();
    if (age > kReportHistoryWindow) {
      // Erased after the loop, since erasing the current entry would invalidate the loop's
      // iterator.
      expired.push_back(at);
      continue;
    }
    window.merge(past.relay_latency);
  }
  window.merge(report.relay_latency);
  for (const auto& at : expired) report_history.erase(at);

  // Has no meaning until the loop below picks a relay, so `report` should arrive without a
  // preferred one.
  Latency best{0};
  Latency prev_relay_latency{0};
  report.relay_latency.for_each([&](const RelayUrl& relay, Latency latency) {
    if (prev_relay && relay == *prev_relay) prev_relay_latency = latency;
    // Always found: the report's own tables are in the window.
    const Latency candidate = window.best_latency(relay).value_or(latency);
    if (!report.preferred_relay || candidate < best) {
      report.preferred_relay = relay;
      best = candidate;
    }
  });

  // The previous relay stays unless the new one is clearly faster: against 90 ms the limit is 60
  // ms, so 70 ms keeps the old relay and 60 ms switches. Zero means this run has no latency for
  // the old relay, so the new one stands.
  if (prev_relay && report.preferred_relay != prev_relay && prev_relay_latency != Latency::zero() &&
      best > two_thirds(prev_relay_latency)) {
    report.preferred_relay = prev_relay;
  }

  report_history.insert_or_assign(now, report);
  last_report = report;
  return report;
}

}  // namespace corvane::net_report

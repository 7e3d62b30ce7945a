#pragma once
// `ReportHistory`: what the network-report client keeps between runs to finish each report: the
// last published report and the reports of the last `kReportHistoryWindow`, keyed by the monotonic
// instant at which each was finished. `finalize_report` carries the mapping flags over from the last
// report and chooses `preferred_relay`, the home relay, with resistance to switching.
//
// Sans-I/O: "now" comes from the clock it is given. Not thread-safe; the client's run lock
// serialises its use.

#include <chrono>
#include <map>
#include <optional>

#include "corvane/net_report/report.h"
#include "platform/async/clock.h"

namespace corvane::net_report {

// How long a finished report's latencies count towards choosing the preferred relay.
inline constexpr std::chrono::seconds kReportHistoryWindow{300};

class ReportHistory {
 public:
  // `clock` must outlive this value.
  explicit ReportHistory(const platform::async::Clock& clock) : clock_(&clock) {}

  // Finishes `report`, the result of one run, and returns it:
  // - With a last report, the mapping flags `report` lacks are taken from it, and its
  //   `preferred_relay` is the previous relay.
  // - History entries older than the window are dropped (one aged exactly the window stays; a key
  //   after now counts as aged zero); the others' latencies and the report's own make the window's.
  // - Of the relays in the report's tables, visited in `RelayLatencies::for_each` order, the one whose
  //   smallest latency over the window is strictly smallest becomes `preferred_relay` (the first on a
  //   tie); a report with empty tables gets none.
  // - A different relay than the previous one wins only when its latency is at most two thirds of the
  //   previous relay's latency in this report (the value of its last table: `ipv6` over `ipv4` over
  //   `https`); otherwise the previous relay stays. A previous relay this report did not measure is
  //   given up.
  // Then the report is stored under now (replacing an entry of the same instant) and as the last
  // report. A full run clears `last_report` first, so it chooses without carrying anything over.
  Report finalize_report(Report report);

  std::optional<Report> last_report;
  std::map<platform::async::Clock::TimePoint, Report> report_history;

 private:
  const platform::async::Clock* clock_;
};

}  // namespace corvane::net_report

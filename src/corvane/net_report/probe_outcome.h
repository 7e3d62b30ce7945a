#pragma once
// `ProbeOutcome`: what the report generator sends to the running report for each finished probe
// task: `Regular`, a probe task's result (its report or its error), or `CaptivePortal`, the outcome
// of the captive-portal check (true: a portal intercepts HTTP; false: none; none: not known).

#include <optional>
#include <string>
#include <variant>

#include "corvane/net_report/probe_error.h"
#include "corvane/net_report/probe_report.h"
#include "platform/error/error.h"

namespace corvane::net_report {

struct ProbeOutcome {
  struct Regular {
    platform::error::Result<ProbeReport, ProbeError> result;
  };
  struct CaptivePortal {
    std::optional<bool> found;
  };

  std::variant<Regular, CaptivePortal> value;

  static ProbeOutcome regular(ProbeReport report) { return ProbeOutcome{Regular{std::move(report)}}; }
  static ProbeOutcome regular(ProbeError error) {
    return ProbeOutcome{Regular{platform::error::unexpected(std::move(error))}};
  }
  static ProbeOutcome captive_portal(std::optional<bool> found) { return ProbeOutcome{CaptivePortal{found}}; }

  // "Regular(Ok(QadIpv4(..)))", "Regular(Err(<the error's report>))", "CaptivePortal(Some(true))",
  // "CaptivePortal(None)".
  std::string debug() const;
};

}  // namespace corvane::net_report

/*
 * Renders a probe outcome as nested debug text, building the inner value first and wrapping it in
 * the name of the active alternative.
 */
#include "corvane/net_report/probe_outcome.h"

#include "platform/text/debug_text.h"

namespace corvane::net_report {

using platform::text::DebugTuple;

std::string ProbeOutcome::debug() const {
  if (const auto* regular = std::get_if<Regular>(&value)) {
    const std::string inner = regular->result ? DebugTuple("Ok").field(regular->result->debug()).finish()
                                              : DebugTuple("Err").field(platform::error::error_report(regular->result.error())).finish();
    return DebugTuple("Regular").field(inner).finish();
  }
  // The variant has two alternatives, so this get matches once Regular is ruled out.
  const auto& portal = std::get<CaptivePortal>(value);
  std::optional<std::string> found;
  // An empty `found` stays None, distinct from Some(false).
  if (portal.found) found = *portal.found ? "true" : "false";
  return DebugTuple("CaptivePortal").field(platform::text::debug_option(found)).finish();
}

}  // namespace corvane::net_report

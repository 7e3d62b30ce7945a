/*
 * Renders probe reports as debug text: a report visits its payload for the inner text and wraps it
 * in the protocol's name, which is what tells the two QAD variants apart.
 */
#include "corvane/net_report/probe_report.h"

#include "corvane/socket/addr_conv.h"
#include "platform/text/debug_text.h"

namespace corvane::net_report {

using platform::text::DebugStruct;
using platform::text::DebugTuple;

const char* debug(ProbeProto p) {
  switch (p) {
    case ProbeProto::Https: return "Https";
    case ProbeProto::QadIpv4: return "QadIpv4";
    case ProbeProto::QadIpv6: return "QadIpv6";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

std::string QadProbeReport::debug() const {
  return DebugStruct("QadProbeReport")
      .field("relay", relay.debug())
      .field("latency", platform::text::debug_duration(latency))
      .field("addr", socket::addr_text(addr))
      .finish();
}

std::string HttpsProbeReport::debug() const {
  return DebugStruct("HttpsProbeReport")
      .field("relay", relay.debug())
      .field("latency", platform::text::debug_duration(latency))
      .finish();
}

std::string ProbeReport::debug() const {
  const std::string payload = std::visit([](const auto& r) { return r.debug(); }, payload_);
  // The qualified name is needed because the member debug() hides the free function of that name.
  return DebugTuple(net_report::debug(proto_)).field(payload).finish();
}

}  // namespace corvane::net_report

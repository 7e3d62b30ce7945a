#include "corvane/net_report/report.h"

#include "corvane/socket/addr_conv.h"
#include "platform/text/debug_text.h"

namespace corvane::net_report {

using platform::text::debug_option;
using platform::text::DebugMap;
using platform::text::DebugStruct;

namespace {

std::string table(const std::map<RelayUrl, Latency>& m) {
  DebugMap out;
  for (const auto& [url, latency] : m) out.entry(url.debug(), platform::text::debug_duration(latency));
  return out.finish();
}

std::optional<std::string> opt_bool(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? "true" : "false";
}

std::optional<std::string> opt_addr(const std::optional<platform::udp::Endpoint>& a) {
  if (!a) return std::nullopt;
  return socket::addr_text(*a);
}

}  // namespace

std::string RelayLatencies::debug() const {
  return DebugStruct("RelayLatencies").field("ipv4", table(ipv4)).field("ipv6", table(ipv6)).field("https", table(https)).finish();
}

std::string Report::debug() const {
  std::optional<std::string> relay;
  if (preferred_relay) relay = preferred_relay->debug();
  return DebugStruct("Report")
      .field("udp_v4", udp_v4 ? "true" : "false")
      .field("udp_v6", udp_v6 ? "true" : "false")
      .field("mapping_varies_by_dest_ipv4", debug_option(opt_bool(mapping_varies_by_dest_ipv4)))
      .field("mapping_varies_by_dest_ipv6", debug_option(opt_bool(mapping_varies_by_dest_ipv6)))
      .field("preferred_relay", debug_option(relay))
      .field("relay_latency", relay_latency.debug())
      .field("global_v4", debug_option(opt_addr(global_v4)))
      .field("global_v6", debug_option(opt_addr(global_v6)))
      .field("captive_portal", debug_option(opt_bool(captive_portal)))
      .finish();
}

const char* debug(UpdateReason r) {
  switch (r) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
  }
  return "?";
}

bool is_major(UpdateReason r) { return r == UpdateReason::LinkChangeMajor || r == UpdateReason::RelayMapChange; }

}  // namespace corvane::net_report

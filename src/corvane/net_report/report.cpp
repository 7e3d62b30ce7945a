/*
 * Folds probe results into a report and renders the report's records as debug text. Report::update
 * stores a result's latency through RelayLatencies::update_relay, then uses a QAD result's address
 * to set the state of one address family. RelayLatencies keeps minima, so the order in which
 * results arrive does not change its tables. The order does matter for the public address: the
 * first one seen becomes the reference that later ones are compared with.
 */
#include "corvane/net_report/report.h"

#include <netinet/in.h>

#include <algorithm>

#include "corvane/socket/addr_conv.h"
#include "platform/log/log.h"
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

// Keeps three states apart for debug_option: unknown, true and false.
std::optional<std::string> opt_bool(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return *b ? "true" : "false";
}

std::optional<std::string> opt_addr(const std::optional<platform::udp::Endpoint>& a) {
  if (!a) return std::nullopt;
  return socket::addr_text(*a);
}

constexpr const char* kReportTarget = "corvane::net_report::report";

// Gives a mutable reference into `l`, so the caller writes straight to the chosen table. A value
// outside the enumerators falls back to the HTTPS table.
std::map<RelayUrl, Latency>& table_of(RelayLatencies& l, ProbeProto proto) {
  switch (proto) {
    case ProbeProto::Https: return l.https;
    case ProbeProto::QadIpv4: return l.ipv4;
    case ProbeProto::QadIpv6: return l.ipv6;
  }
  return l.https;
}

// The UDP endpoint keeps the flow label only in its socket address, and its equality leaves it out.
std::uint32_t flow_label(const platform::udp::Endpoint& ep) {
  // An IPv4 endpoint holds no sockaddr_in6, so this check must come before the cast below.
  if (!ep.address().is_v6()) return 0;
  // The field is in network byte order.
  return ntohl(reinterpret_cast<const sockaddr_in6*>(ep.data())->sin6_flowinfo);
}

bool same_mapping(const platform::udp::Endpoint& a, const platform::udp::Endpoint& b) {
  return a == b && flow_label(a) == flow_label(b);
}

}  // namespace

void RelayLatencies::update_relay(const RelayUrl& relay, Latency latency, ProbeProto proto) {
  auto& table = table_of(*this, proto);
  // try_emplace leaves an existing entry untouched, so the next line still sees the old latency.
  // With 30 ms stored, 20 ms replaces it, and a later 40 ms changes nothing.
  auto [it, inserted] = table.try_emplace(relay, latency);
  if (!inserted && latency < it->second) it->second = latency;
}

void RelayLatencies::merge(const RelayLatencies& other) {
  // Going through update_relay keeps the smaller value where both sides know a relay, so merging
  // the same tables twice has no further effect.
  for (const auto& [relay, latency] : other.https) update_relay(relay, latency, ProbeProto::Https);
  for (const auto& [relay, latency] : other.ipv4) update_relay(relay, latency, ProbeProto::QadIpv4);
  for (const auto& [relay, latency] : other.ipv6) update_relay(relay, latency, ProbeProto::QadIpv6);
}

std::optional<Latency> RelayLatencies::best_latency(const RelayUrl& relay) const {
  std::optional<Latency> best;
  for (const auto* table : {&ipv4, &ipv6, &https}) {
    const auto it = table->find(relay);
    // The first table that holds the relay sets `best`; later ones can only lower it. With 40 ms
    // over IPv4 and 25 ms over HTTPS the result is 25 ms.
    if (it != table->end()) best = best ? std::min(*best, it->second) : it->second;
  }
  return best;
}

void Report::update(const ProbeReport& probe_report) {
  if (const auto* https = probe_report.as_https()) {
    relay_latency.update_relay(https->relay, https->latency, ProbeProto::Https);
    return;
  }
  // Not null here: the payload is one of two types, and the HTTPS one has returned above.
  const QadProbeReport& qad = *probe_report.as_qad();
  const bool v4 = probe_report.proto() == ProbeProto::QadIpv4;
  // Stored before the family check, so a result with an address of the wrong family still counts
  // as a latency measurement.
  relay_latency.update_relay(qad.relay, qad.latency, probe_report.proto());
  // True for a mismatch in both directions: an IPv6 address from the IPv4 probe (true == true) or
  // an IPv4 address from the IPv6 probe (false == false).
  if (qad.addr.address().is_v6() == v4) {
    KESTRUNE_WARN(kReportTarget, std::string(v4 ? "received IPv6 address from IPv4 QAD: " : "received IPv4 address from IPv6 QAD: ") +
                               socket::addr_text(qad.addr));
    return;
  }
  // The references pick one family's fields, so the steps below serve both without touching the
  // other family.
  bool& udp = v4 ? udp_v4 : udp_v6;
  std::optional<platform::udp::Endpoint>& global = v4 ? global_v4 : global_v6;
  std::optional<bool>& varies = v4 ? mapping_varies_by_dest_ipv4 : mapping_varies_by_dest_ipv6;
  udp = true;
  // Addresses are compared with the first one, which is never replaced here. If relays report
  // ports 5000, 5000, 5001 and 5000 on the same address, the flag goes from none to false, then to
  // true, and stays true.
  if (!global) {
    global = qad.addr;
  } else if (!same_mapping(*global, qad.addr)) {
    varies = true;
    KESTRUNE_WARN(kReportTarget, v4 ? "IPv4 address detected by QAD varies by destination"
                              : "IPv6 address detected by QAD varies by destination");
  } else if (!varies) {
    // Only an unknown flag becomes false; a mapping already found to vary is not reset by a later
    // match.
    varies = false;
  }
  KESTRUNE_TRACE(kReportTarget, "stored report", {v4 ? "self.global_v4" : "self.global_v6", debug_option(opt_addr(global))},
                 {v4 ? "self.mapping_varies_by_dest_ipv4" : "self.mapping_varies_by_dest_ipv6", debug_option(opt_bool(varies))},
                 {"ipp", socket::addr_text(qad.addr)});
}

std::string IfStateDetails::debug() const {
  return DebugStruct("IfStateDetails").field("have_v4", have_v4 ? "true" : "false").field("have_v6", have_v6 ? "true" : "false").finish();
}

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
  // Reached for a value that is no enumerator, such as kNoUpdateReason cast to the enum.
  return "?";
}

bool is_major(UpdateReason r) { return r == UpdateReason::LinkChangeMajor || r == UpdateReason::RelayMapChange; }

}  // namespace corvane::net_report

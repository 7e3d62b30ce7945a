#pragma once
// The values of the network report that the socket reads and publishes: `Report` (the outcome of one
// run), `RelayLatencies`, `IfStateDetails` (the local interfaces a run starts from) and
// `UpdateReason` (why a run was started).
//
// Least form: the records with their equality and debug texts. Running reports, probes and the
// latency operations come with the network report.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane/relay_url.h"
#include "platform/udp/udp_socket.h"

namespace corvane::net_report {

using Latency = std::chrono::nanoseconds;

// Latencies per relay (ordered by URL text) and probe protocol.
struct RelayLatencies {
  std::map<RelayUrl, Latency> ipv4;   // QUIC address discovery over IPv4
  std::map<RelayUrl, Latency> ipv6;   // QUIC address discovery over IPv6
  std::map<RelayUrl, Latency> https;  // HTTPS latency probes

  std::string debug() const;
  friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
};

struct Report {
  bool udp_v4 = false;  // UDP over IPv4 works (a QAD probe over IPv4 returned an address)
  bool udp_v6 = false;
  std::optional<bool> mapping_varies_by_dest_ipv4;  // the NAT gives other public ports per destination
  std::optional<bool> mapping_varies_by_dest_ipv6;
  std::optional<RelayUrl> preferred_relay;  // the home relay the run chose
  RelayLatencies relay_latency;
  std::optional<platform::udp::Endpoint> global_v4;  // public IPv4 address and port a relay observed
  std::optional<platform::udp::Endpoint> global_v6;
  std::optional<bool> captive_portal;

  // "Report { udp_v4: false, .. }" with every field in order.
  std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;
  friend bool operator==(const IfStateDetails&, const IfStateDetails&) = default;
};

// Why a run was started. LinkChangeMajor and RelayMapChange are the major reasons (a full run).
enum class UpdateReason : std::uint8_t {
  None = 0,
  Periodic = 1,
  PortmapUpdated = 2,
  LinkChangeMajor = 3,
  LinkChangeMinor = 4,
  RelayMapChange = 5,
};
// The value of an empty reason slot (no reason pending).
inline constexpr std::uint8_t kNoUpdateReason = 0xFF;

// The bare variant name.
const char* debug(UpdateReason r);
bool is_major(UpdateReason r);

}  // namespace corvane::net_report

#pragma once
// The values of the network report that the socket reads and publishes: `Report` (the outcome of one
// run), `RelayLatencies`, `IfStateDetails` (the local interfaces a run starts from) and
// `UpdateReason` (why a run was started), with the pure logic on them: keeping the smallest latency
// per relay and protocol, and folding one probe result into the report under way (`Report::update`).
// Plain values without locks; the caller serialises access.
//
// Least form: the records, their operations, the probe results and errors (probe_report.h,
// probe_outcome.h, probe_error.h) and the choice of the preferred relay (report_history.h) are built;
// the probes themselves and the report run come with the network-report client.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane/net_report/probe_report.h"
#include "corvane/relay_url.h"
#include "platform/udp/udp_socket.h"

namespace corvane::net_report {

// Latencies per relay (ordered by URL text, a prefix first) and probe protocol; each table holds the
// smallest latency seen for a relay.
struct RelayLatencies {
  std::map<RelayUrl, Latency> ipv4;   // QUIC address discovery over IPv4
  std::map<RelayUrl, Latency> ipv6;   // QUIC address discovery over IPv6
  std::map<RelayUrl, Latency> https;  // HTTPS latency probes

  // Stores `latency` for `relay` in the table of `proto` when the table has none for it yet or when
  // `latency` is strictly smaller than the stored one.
  void update_relay(const RelayUrl& relay, Latency latency, ProbeProto proto);
  // `update_relay` with every entry of `other`: its `https` table, then `ipv4`, then `ipv6`, each in
  // key order.
  void merge(const RelayLatencies& other);

  // Calls `visit(const RelayUrl&, Latency)` for every entry: all of `https` in key order, then
  // `ipv4`, then `ipv6`. A relay in several tables is visited once per table.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const auto* table : {&https, &ipv4, &ipv6}) {
      for (const auto& [relay, latency] : *table) visit(relay, latency);
    }
  }

  // The smallest of the relay's latencies in the three tables; none when no table holds it.
  std::optional<Latency> best_latency(const RelayUrl& relay) const;

  std::size_t len_ipv4() const noexcept { return ipv4.size(); }
  std::size_t len_ipv6() const noexcept { return ipv6.size(); }
  std::size_t len_https() const noexcept { return https.size(); }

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

  // Folds one probe result into the report. Every result stores its latency (`update_relay` with its
  // relay and protocol). A QAD result whose address has the probe's family also sets `udp_v4` /
  // `udp_v6`, keeps the first address it sees in `global_v4` / `global_v6`, and sets the family's
  // mapping flag: true once a relay saw another address or port (another flow label or scope id for
  // IPv6) than the first, else false once one saw the same. A QAD result of the other family stores
  // only its latency. Logs under "corvane::net_report::report": a WARN for a result of the wrong
  // family and for the first sign of a varying mapping, and a TRACE "stored report" for every QAD
  // result of the right family.
  void update(const ProbeReport& probe_report);

  // "Report { udp_v4: false, .. }" with every field in order.
  std::string debug() const;
  friend bool operator==(const Report&, const Report&) = default;
};

struct IfStateDetails {
  bool have_v4 = false;
  bool have_v6 = false;

  // "IfStateDetails { have_v4: true, have_v6: false }".
  std::string debug() const;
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

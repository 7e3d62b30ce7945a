#pragma once
// What one successful probe of a network report yields: `ProbeProto` (the kind of probe) and
// `ProbeReport`, a `QadProbeReport` from QUIC address discovery over IPv4 or IPv6 or an
// `HttpsProbeReport` from an HTTPS latency probe. Plain values: copied when handed on.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "corvane/relay_url.h"
#include "platform/udp/udp_socket.h"

namespace corvane::net_report {

using Latency = std::chrono::nanoseconds;

// Ordered by value; sets of protocols are ordered the same way.
enum class ProbeProto : std::uint8_t {
  Https = 0,
  QadIpv4 = 1,
  QadIpv6 = 2,
};
// The bare variant name.
const char* debug(ProbeProto p);

// One QUIC address discovery exchange with a relay: the latency its producer measured and the
// address (either family) at which the relay saw this host.
struct QadProbeReport {
  RelayUrl relay;
  Latency latency{};
  platform::udp::Endpoint addr;

  // "QadProbeReport { relay: RelayUrl(\"..\"), latency: 10ms, addr: 1.2.3.4:5 }".
  std::string debug() const;
  friend bool operator==(const QadProbeReport&, const QadProbeReport&) = default;
};

struct HttpsProbeReport {
  RelayUrl relay;
  Latency latency{};

  std::string debug() const;
  friend bool operator==(const HttpsProbeReport&, const HttpsProbeReport&) = default;
};

// One of QadIpv4 (a QadProbeReport), QadIpv6 (a QadProbeReport) or Https (an HttpsProbeReport).
class ProbeReport {
 public:
  static ProbeReport qad_ipv4(QadProbeReport report) { return ProbeReport(ProbeProto::QadIpv4, std::move(report)); }
  static ProbeReport qad_ipv6(QadProbeReport report) { return ProbeReport(ProbeProto::QadIpv6, std::move(report)); }
  static ProbeReport https(HttpsProbeReport report) { return ProbeReport(ProbeProto::Https, std::move(report)); }

  ProbeProto proto() const noexcept { return proto_; }
  // The payload of QadIpv4 and QadIpv6; null for Https.
  const QadProbeReport* as_qad() const noexcept { return std::get_if<QadProbeReport>(&payload_); }
  // The payload of Https; null for the others.
  const HttpsProbeReport* as_https() const noexcept { return std::get_if<HttpsProbeReport>(&payload_); }

  // The variant name with the payload's debug form in parentheses: "QadIpv4(QadProbeReport { .. })".
  std::string debug() const;
  friend bool operator==(const ProbeReport&, const ProbeReport&) = default;

 private:
  ProbeReport(ProbeProto proto, std::variant<QadProbeReport, HttpsProbeReport> payload)
      : proto_(proto), payload_(std::move(payload)) {}

  ProbeProto proto_;
  std::variant<QadProbeReport, HttpsProbeReport> payload_;
};

}  // namespace corvane::net_report

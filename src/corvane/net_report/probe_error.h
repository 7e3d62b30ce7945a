#pragma once
// The errors of the network report's probes. Every variant has a fixed message; the variants that
// wrap a lower layer's failure hold it as their cause (`source`), the others have none; every error
// keeps `meta`, its place of origin (stack_error.h has the four renderings).
//
// GetRelayAddrError (finding a relay's socket address for a QUIC address discovery probe):
//   InvalidHostname "No valid hostname in the relay URL" | NoAddrFound {url, addr_type} "No suitable
//   relay address found for <url> (<addr_type>)" | DnsLookup "DNS lookup failed" (the lookup's error)
//   | UnsupportedRelay "Relay is not suitable" | UnsupportedHttps "HTTPS probes are not implemented" |
//   MissingPort "No port available for this protocol".
// MeasureHttpsLatencyError (one HTTPS latency measurement):
//   InvalidUrl "MeasureHttpsLatencyError::InvalidUrl" (the URL parser's error) | DnsLookup
//   "MeasureHttpsLatencyError::DnsLookup" (the lookup's error) | CreateHttpClient "Creating HTTP client
//   failed" (the HTTP client's error) | HttpRequest "HTTP request failed" (the HTTP client's error) |
//   InvalidResponse {status} "Error response from server <status text>: <reason phrase option>".
//   InvalidUrl and DnsLookup read like transparent names but are not: every rendering shows them.
// HttpsProbeError (one probe of the report generator):
//   ClientGone "Client is gone" | NotUseful "Probe is no longer useful" | Https "Failed to run HTTPS
//   probe" (MeasureHttpsLatencyError).
// ProbeError (a probe task that produced no report):
//   ProbeFailure "Probe failed" (HttpsProbeError) | AllProbesFailed "All probes failed" | Cancelled
//   "Probe cancelled" | Timeout "Probe timed out".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane/relay_url.h"
#include "platform/error/stack_error.h"
#include "platform/error/error.h"

namespace corvane::net_report {

// The standard reason phrase of an HTTP status code, none for a code without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

enum class GetRelayAddrErrorKind : std::uint8_t {
  InvalidHostname,
  NoAddrFound,
  DnsLookup,
  UnsupportedRelay,
  UnsupportedHttps,
  MissingPort,
};

class GetRelayAddrError : public platform::error::KindedStackError<GetRelayAddrErrorKind> {
 public:
  static GetRelayAddrError invalid_hostname(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  // `addr_type` names the wanted family: "A" for IPv4, "AAAA" for IPv6.
  static GetRelayAddrError no_addr_found(const RelayUrl& url, std::string_view addr_type,
                                         platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  // `source`: the error of the relay's address lookup.
  template <class E>
  static GetRelayAddrError dns_lookup(E source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current()) {
    static_assert(std::is_base_of_v<platform::error::Error, E>);
    GetRelayAddrError e(GetRelayAddrErrorKind::DnsLookup, where);
    e.set_cause(std::move(source));
    return e;
  }
  static GetRelayAddrError unsupported_relay(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static GetRelayAddrError unsupported_https(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static GetRelayAddrError missing_port(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());

 private:
  GetRelayAddrError(GetRelayAddrErrorKind kind, platform::error::ErrorLocation where, std::string message = {});
};

enum class MeasureHttpsLatencyErrorKind : std::uint8_t {
  InvalidUrl,
  DnsLookup,
  CreateHttpClient,
  HttpRequest,
  InvalidResponse,
};

class MeasureHttpsLatencyError : public platform::error::KindedStackError<MeasureHttpsLatencyErrorKind> {
 public:
  // `source`: the URL parser's error.
  template <class E>
  static MeasureHttpsLatencyError invalid_url(E source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current()) {
    return wrapping(MeasureHttpsLatencyErrorKind::InvalidUrl, std::move(source), where);
  }
  // `source`: the error of the relay's address lookup.
  template <class E>
  static MeasureHttpsLatencyError dns_lookup(E source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current()) {
    return wrapping(MeasureHttpsLatencyErrorKind::DnsLookup, std::move(source), where);
  }
  // `source`: the HTTP client's error.
  template <class E>
  static MeasureHttpsLatencyError create_http_client(E source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current()) {
    return wrapping(MeasureHttpsLatencyErrorKind::CreateHttpClient, std::move(source), where);
  }
  // `source`: the HTTP client's error.
  template <class E>
  static MeasureHttpsLatencyError http_request(E source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current()) {
    return wrapping(MeasureHttpsLatencyErrorKind::HttpRequest, std::move(source), where);
  }
  // The server answered with `status`, outside 200 to 299.
  static MeasureHttpsLatencyError invalid_response(std::uint16_t status, platform::error::ErrorLocation where = platform::error::ErrorLocation::current());

  // The status of InvalidResponse; none for the other kinds.
  std::optional<std::uint16_t> status() const noexcept { return status_; }

 private:
  MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind kind, platform::error::ErrorLocation where, std::string message = {});
  template <class E>
  static MeasureHttpsLatencyError wrapping(MeasureHttpsLatencyErrorKind kind, E source, platform::error::ErrorLocation where) {
    static_assert(std::is_base_of_v<platform::error::Error, E>);
    MeasureHttpsLatencyError e(kind, where);
    e.set_cause(std::move(source));
    return e;
  }
  std::optional<std::uint16_t> status_;
};

enum class HttpsProbeErrorKind : std::uint8_t { ClientGone, NotUseful, Https };

class HttpsProbeError : public platform::error::KindedStackError<HttpsProbeErrorKind> {
 public:
  static HttpsProbeError client_gone(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static HttpsProbeError not_useful(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static HttpsProbeError https(MeasureHttpsLatencyError source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current());

 private:
  HttpsProbeError(HttpsProbeErrorKind kind, platform::error::ErrorLocation where);
};

enum class ProbeErrorKind : std::uint8_t { ProbeFailure, AllProbesFailed, Cancelled, Timeout };

class ProbeError : public platform::error::KindedStackError<ProbeErrorKind> {
 public:
  static ProbeError probe_failure(HttpsProbeError source, platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static ProbeError all_probes_failed(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static ProbeError cancelled(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static ProbeError timeout(platform::error::ErrorLocation where = platform::error::ErrorLocation::current());

 private:
  ProbeError(ProbeErrorKind kind, platform::error::ErrorLocation where);
};

}  // namespace corvane::net_report

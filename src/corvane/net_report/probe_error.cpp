/*
 * Builds the error values of the probes from fixed text tables. A static factory picks a kind, and
 * the private constructor looks up that kind's row and hands its variant name and message, with
 * the place of origin, to the stack-error base. Where the text depends on arguments, the factory
 * composes it and also attaches those arguments as fields. Errors nest through their cause: a
 * MeasureHttpsLatencyError goes into an HttpsProbeError, and that into a ProbeError, so the
 * outermost error still leads to the failure underneath.
 */
#include "corvane/net_report/probe_error.h"

#include <boost/beast/http/status.hpp>

#include "platform/text/debug_text.h"

namespace corvane::net_report {

namespace {

// One table row. Its position, not its `variant` text, ties it to an enumerator.
struct Text {
  const char* variant;
  // Null where the text depends on arguments; the factory then supplies it.
  const char* message;
};

// Rows follow the order of GetRelayAddrErrorKind, because the enumerator's value is the index:
// MissingPort is 5 and picks the sixth row. Moving or inserting an enumerator needs the same
// change here, or errors carry another kind's text.
constexpr Text kGetRelayAddr[] = {
    {"InvalidHostname", "No valid hostname in the relay URL"},
    {"NoAddrFound", nullptr},  // names the relay and the family
    {"DnsLookup", "DNS lookup failed"},
    {"UnsupportedRelay", "Relay is not suitable"},
    {"UnsupportedHttps", "HTTPS probes are not implemented"},
    {"MissingPort", "No port available for this protocol"},
};
constexpr Text kMeasure[] = {
    {"InvalidUrl", "MeasureHttpsLatencyError::InvalidUrl"},
    {"DnsLookup", "MeasureHttpsLatencyError::DnsLookup"},
    {"CreateHttpClient", "Creating HTTP client failed"},
    {"HttpRequest", "HTTP request failed"},
    {"InvalidResponse", nullptr},  // names the status
};
// The constructors of HttpsProbeError and ProbeError pass `message` on without message_of, so the
// rows here and in kProbe need a non-null text.
constexpr Text kHttpsProbe[] = {
    {"ClientGone", "Client is gone"},
    {"NotUseful", "Probe is no longer useful"},
    {"Https", "Failed to run HTTPS probe"},
};
constexpr Text kProbe[] = {
    {"ProbeFailure", "Probe failed"},
    {"AllProbesFailed", "All probes failed"},
    {"Cancelled", "Probe cancelled"},
    {"Timeout", "Probe timed out"},
};

template <class Kind>
const Text& text_of(const Text* table, Kind kind) {
  // `kind` must be a declared enumerator of the enum the table was written for; the template
  // accepts any pairing of table and enum.
  return table[static_cast<int>(kind)];
}

template <class Kind>
std::string message_of(const Text* table, Kind kind, std::string given) {
  // A fixed text wins over `given`, which counts only for a row with a null message. Such a kind
  // built with the default empty argument would get an empty message.
  const char* fixed = text_of(table, kind).message;
  return fixed != nullptr ? std::string(fixed) : std::move(given);
}

}  // namespace

std::optional<std::string_view> http_reason_phrase(std::uint16_t status) {
  namespace http = boost::beast::http;
  // The table also names three codes that are conventions of particular servers and proxies, not registered.
  if (status == 444 || status == 499 || status == 599) return std::nullopt;
  // The cast is valid even for a number without an enumerator; Beast answers such a number with
  // the placeholder tested below.
  const auto phrase = http::obsolete_reason(static_cast<http::status>(status));
  if (phrase == "<unknown-status>") return std::nullopt;
  // The view outlives this call because it points into Beast's string literals.
  return std::string_view(phrase.data(), phrase.size());
}

// --- GetRelayAddrError

GetRelayAddrError::GetRelayAddrError(GetRelayAddrErrorKind kind, platform::error::ErrorLocation where, std::string message)
    : KindedStackError(kind, "GetRelayAddrError", text_of(kGetRelayAddr, kind).variant,
                       message_of(kGetRelayAddr, kind, std::move(message)), where) {}

GetRelayAddrError GetRelayAddrError::invalid_hostname(platform::error::ErrorLocation where) {
  return GetRelayAddrError(GetRelayAddrErrorKind::InvalidHostname, where);
}
GetRelayAddrError GetRelayAddrError::no_addr_found(const RelayUrl& url, std::string_view addr_type, platform::error::ErrorLocation where) {
  // The null message in the NoAddrFound row lets this text through.
  GetRelayAddrError e(GetRelayAddrErrorKind::NoAddrFound, where,
                      "No suitable relay address found for " + url.text() + " (" + std::string(addr_type) + ")");
  // The fields keep the relay and the family as separate values in debug form, beside the message
  // that already contains them.
  e.add_field("url", url.debug());
  e.add_field("addr_type", platform::text::debug_str(addr_type));
  return e;
}
GetRelayAddrError GetRelayAddrError::unsupported_relay(platform::error::ErrorLocation where) {
  return GetRelayAddrError(GetRelayAddrErrorKind::UnsupportedRelay, where);
}
GetRelayAddrError GetRelayAddrError::unsupported_https(platform::error::ErrorLocation where) {
  return GetRelayAddrError(GetRelayAddrErrorKind::UnsupportedHttps, where);
}
GetRelayAddrError GetRelayAddrError::missing_port(platform::error::ErrorLocation where) {
  return GetRelayAddrError(GetRelayAddrErrorKind::MissingPort, where);
}

// --- MeasureHttpsLatencyError

MeasureHttpsLatencyError::MeasureHttpsLatencyError(MeasureHttpsLatencyErrorKind kind, platform::error::ErrorLocation where,
                                                   std::string message)
    : KindedStackError(kind, "MeasureHttpsLatencyError", text_of(kMeasure, kind).variant,
                       message_of(kMeasure, kind, std::move(message)), where) {}

// For 404 the message is: Error response from server 404 Not Found: Some("Not Found"). For 499,
// which has no phrase here, it is: Error response from server 499 <unknown status code>: None.
MeasureHttpsLatencyError MeasureHttpsLatencyError::invalid_response(std::uint16_t status, platform::error::ErrorLocation where) {
  const auto phrase = http_reason_phrase(status);
  // The status as "404 Not Found", then the phrase as an optional text: Some("Not Found") or None.
  std::string message = "Error response from server " + std::to_string(status) + " ";
  message += phrase ? std::string(*phrase) : "<unknown status code>";
  message += ": ";
  message += phrase ? "Some(" + platform::text::debug_str(*phrase) + ")" : "None";
  MeasureHttpsLatencyError e(MeasureHttpsLatencyErrorKind::InvalidResponse, where, std::move(message));
  // Set on this path alone; the kinds built through wrapping() leave it empty.
  e.status_ = status;
  e.add_field("status", std::to_string(status));
  return e;
}

// --- HttpsProbeError

HttpsProbeError::HttpsProbeError(HttpsProbeErrorKind kind, platform::error::ErrorLocation where)
    : KindedStackError(kind, "HttpsProbeError", text_of(kHttpsProbe, kind).variant, text_of(kHttpsProbe, kind).message,
                       where) {}

HttpsProbeError HttpsProbeError::client_gone(platform::error::ErrorLocation where) { return HttpsProbeError(HttpsProbeErrorKind::ClientGone, where); }
HttpsProbeError HttpsProbeError::not_useful(platform::error::ErrorLocation where) { return HttpsProbeError(HttpsProbeErrorKind::NotUseful, where); }
HttpsProbeError HttpsProbeError::https(MeasureHttpsLatencyError source, platform::error::ErrorLocation where) {
  HttpsProbeError e(HttpsProbeErrorKind::Https, where);
  // The constructor takes only the kind and the place, so the cause is attached afterwards.
  e.set_cause(std::move(source));
  return e;
}

// --- ProbeError

ProbeError::ProbeError(ProbeErrorKind kind, platform::error::ErrorLocation where)
    : KindedStackError(kind, "ProbeError", text_of(kProbe, kind).variant, text_of(kProbe, kind).message, where) {}

// Puts the outermost layer on a failed probe: a 404 wrapped by HttpsProbeError::https and then
// here reads ProbeFailure, caused by Https, caused by InvalidResponse.
ProbeError ProbeError::probe_failure(HttpsProbeError source, platform::error::ErrorLocation where) {
  ProbeError e(ProbeErrorKind::ProbeFailure, where);
  e.set_cause(std::move(source));
  return e;
}
ProbeError ProbeError::all_probes_failed(platform::error::ErrorLocation where) { return ProbeError(ProbeErrorKind::AllProbesFailed, where); }
ProbeError ProbeError::cancelled(platform::error::ErrorLocation where) { return ProbeError(ProbeErrorKind::Cancelled, where); }
ProbeError ProbeError::timeout(platform::error::ErrorLocation where) { return ProbeError(ProbeErrorKind::Timeout, where); }

}  // namespace corvane::net_report

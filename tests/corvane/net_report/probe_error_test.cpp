/*
 * Pins the exact text of the errors a network probe can end with, from relay address lookup up to
 * the whole probe. Each test builds a table of errors through their factory functions and hands it
 * to one shared checker, which renders every error in four ways and compares the results. Nested
 * cases wrap lower errors layer by layer, showing which forms reveal the causes and which show
 * only the top. Separate checks cover kinds, causes, HTTP status codes and reason phrases.
 */
#include "corvane/net_report/probe_error.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace corvane::net_report {
namespace {

using platform::error::Error;

// The four text forms of one error.
struct Case {
  // Only labels a failure in the test output; it is not compared with anything.
  const char* name;
  std::shared_ptr<const Error> error;
  // The outermost layer alone: a failed lookup reads "DNS lookup failed" with no hint of the
  // cause.
  std::string message;
  // The message and each cause in turn, joined by ": ". Without a cause it equals the message.
  std::string alternate;
  // The message, then a "Caused by:" line and one cause per line, indented by four spaces. Without
  // a cause the heading is left out, so it too equals the message.
  std::string report;
  // Variant name and fields, with the source nested inside. A plain Error prints its message but
  // not its own cause, so "connection refused" never appears in this form.
  std::string debug;
};

// Stores the error as its concrete type and hands it out through the base pointer, so one table
// can hold different error classes without slicing them.
template <class E>
std::shared_ptr<const Error> make(E e) {
  return std::make_shared<E>(std::move(e));
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Puts the case name on each failure below. The checks are EXPECTs, so one wrong form hides
    // neither the other forms nor later cases.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error->message(), c.message);
    EXPECT_EQ(platform::error::alternate_display(*c.error), c.alternate);
    EXPECT_EQ(platform::error::error_report(*c.error), c.report);
    EXPECT_EQ(platform::error::alternate_debug(*c.error), c.debug);
  }
}

// A lower layer's error as the HTTP client would give it: a message with a cause of its own.
Error http_failure() { return platform::error::with_cause(Error("error sending request"), Error("connection refused")); }
// Has no cause of its own, so a chain built on it ends here, whereas http_failure adds two levels.
Error lookup_failure() { return Error("no A or AAAA record for relay.example"); }

TEST(GetRelayAddrError, TextForms) {
  // The URL's text, trailing slash included, is part of the expected messages.
  const RelayUrl relay = RelayUrl::parse("https://relay.example/").value();
  // The record type passed in is shown as given: in parentheses in the message and quoted in the
  // debug form. Of these errors only the failed lookup has a cause, so it alone has forms that
  // differ beyond the debug text.
  check({
      {"no host", make(GetRelayAddrError::invalid_hostname()), "No valid hostname in the relay URL",
       "No valid hostname in the relay URL", "No valid hostname in the relay URL", "InvalidHostname { meta: None }"},
      {"no IPv6 address names AAAA", make(GetRelayAddrError::no_addr_found(relay, "AAAA")),
       "No suitable relay address found for https://relay.example/ (AAAA)",
       "No suitable relay address found for https://relay.example/ (AAAA)",
       "No suitable relay address found for https://relay.example/ (AAAA)",
       "NoAddrFound { url: RelayUrl(\"https://relay.example/\"), addr_type: \"AAAA\", meta: None }"},
      {"no IPv4 address names A", make(GetRelayAddrError::no_addr_found(relay, "A")),
       "No suitable relay address found for https://relay.example/ (A)",
       "No suitable relay address found for https://relay.example/ (A)",
       "No suitable relay address found for https://relay.example/ (A)",
       "NoAddrFound { url: RelayUrl(\"https://relay.example/\"), addr_type: \"A\", meta: None }"},
      {"lookup failed", make(GetRelayAddrError::dns_lookup(lookup_failure())), "DNS lookup failed",
       "DNS lookup failed: no A or AAAA record for relay.example",
       "DNS lookup failed\nCaused by:\n    no A or AAAA record for relay.example",
       "DnsLookup { source: Error { message: \"no A or AAAA record for relay.example\", meta: None }, meta: None }"},
      {"unsupported relay", make(GetRelayAddrError::unsupported_relay()), "Relay is not suitable", "Relay is not suitable",
       "Relay is not suitable", "UnsupportedRelay { meta: None }"},
      {"unsupported HTTPS", make(GetRelayAddrError::unsupported_https()), "HTTPS probes are not implemented",
       "HTTPS probes are not implemented", "HTTPS probes are not implemented", "UnsupportedHttps { meta: None }"},
      {"no port", make(GetRelayAddrError::missing_port()), "No port available for this protocol",
       "No port available for this protocol", "No port available for this protocol", "MissingPort { meta: None }"},
  });
  EXPECT_EQ(GetRelayAddrError::no_addr_found(relay, "A").kind(), GetRelayAddrErrorKind::NoAddrFound);
  // Finding no address is a result in itself, not a wrapped failure, so the chain stops at this
  // error.
  EXPECT_EQ(GetRelayAddrError::no_addr_found(relay, "A").cause(), nullptr);
}

TEST(MeasureHttpsLatencyError, TextForms) {
  // InvalidUrl and DnsLookup use their qualified variant name as the message, while the others
  // have a sentence. A bad response prints its phrase twice, once after the code and once as an
  // optional: 404 gives "404 Not Found: Some("Not Found")", and 599, which has no phrase, gives
  // "599 <unknown status code>: None". The debug form keeps just the number.
  check({
      {"bad URL: its name shows in every form", make(MeasureHttpsLatencyError::invalid_url(Error("relative URL without a base"))),
       "MeasureHttpsLatencyError::InvalidUrl", "MeasureHttpsLatencyError::InvalidUrl: relative URL without a base",
       "MeasureHttpsLatencyError::InvalidUrl\nCaused by:\n    relative URL without a base",
       "InvalidUrl { source: Error { message: \"relative URL without a base\", meta: None }, meta: None }"},
      {"lookup failed", make(MeasureHttpsLatencyError::dns_lookup(lookup_failure())), "MeasureHttpsLatencyError::DnsLookup",
       "MeasureHttpsLatencyError::DnsLookup: no A or AAAA record for relay.example",
       "MeasureHttpsLatencyError::DnsLookup\nCaused by:\n    no A or AAAA record for relay.example",
       "DnsLookup { source: Error { message: \"no A or AAAA record for relay.example\", meta: None }, meta: None }"},
      {"client not made", make(MeasureHttpsLatencyError::create_http_client(Error("no TLS roots"))),
       "Creating HTTP client failed", "Creating HTTP client failed: no TLS roots",
       "Creating HTTP client failed\nCaused by:\n    no TLS roots",
       "CreateHttpClient { source: Error { message: \"no TLS roots\", meta: None }, meta: None }"},
      {"request failed", make(MeasureHttpsLatencyError::http_request(http_failure())), "HTTP request failed",
       "HTTP request failed: error sending request: connection refused",
       "HTTP request failed\nCaused by:\n    error sending request\n    connection refused",
       "HttpRequest { source: Error { message: \"error sending request\", meta: None }, meta: None }"},
      {"404", make(MeasureHttpsLatencyError::invalid_response(404)), "Error response from server 404 Not Found: Some(\"Not Found\")",
       "Error response from server 404 Not Found: Some(\"Not Found\")",
       "Error response from server 404 Not Found: Some(\"Not Found\")", "InvalidResponse { status: 404, meta: None }"},
      {"a code without a phrase", make(MeasureHttpsLatencyError::invalid_response(599)),
       "Error response from server 599 <unknown status code>: None",
       "Error response from server 599 <unknown status code>: None",
       "Error response from server 599 <unknown status code>: None", "InvalidResponse { status: 599, meta: None }"},
  });
  EXPECT_EQ(MeasureHttpsLatencyError::invalid_response(302).status(), 302);
  EXPECT_EQ(MeasureHttpsLatencyError::invalid_response(302).cause(), nullptr);
  // Only an error built from a response carries a status; a failed lookup never got that far, so
  // the result is empty rather than zero.
  EXPECT_EQ(MeasureHttpsLatencyError::dns_lookup(lookup_failure()).status(), std::nullopt);
}

TEST(MeasureHttpsLatencyError, ReasonPhrasesAreTheRegisteredOnes) {
  struct Phrase {
    std::uint16_t status;
    // Empty means the code has no phrase, which is different from an empty phrase.
    std::optional<std::string_view> phrase;
  };
  // The codes without a phrase come in two groups: 299, 444, 499 and 599 look like ordinary
  // statuses, while 0, 1000 and 65535 lie outside the three-digit range. The last is the largest
  // value the type holds, so the lookup must cope with any input.
  for (const Phrase& p : {Phrase{200, "OK"}, Phrase{204, "No Content"}, Phrase{301, "Moved Permanently"},
                          Phrase{404, "Not Found"}, Phrase{429, "Too Many Requests"}, Phrase{503, "Service Unavailable"},
                          Phrase{444, std::nullopt}, Phrase{499, std::nullopt}, Phrase{599, std::nullopt},
                          Phrase{299, std::nullopt}, Phrase{0, std::nullopt}, Phrase{1000, std::nullopt},
                          Phrase{65535, std::nullopt}}) {
    SCOPED_TRACE(p.status);
    EXPECT_EQ(http_reason_phrase(p.status), p.phrase);
  }
  // An out-of-range code is neither rejected nor clamped when the error is built; it is printed in
  // full with the same fallback text as 599.
  EXPECT_EQ(MeasureHttpsLatencyError::invalid_response(65535).message(),
            "Error response from server 65535 <unknown status code>: None");
}

TEST(HttpsProbeError, TextForms) {
  // In the wrapped case the top message says only that the HTTPS probe failed. The lookup's reason
  // appears in the other three forms, each walking through the middle DnsLookup layer.
  check({
      {"client gone", make(HttpsProbeError::client_gone()), "Client is gone", "Client is gone", "Client is gone",
       "ClientGone { meta: None }"},
      {"not useful", make(HttpsProbeError::not_useful()), "Probe is no longer useful", "Probe is no longer useful",
       "Probe is no longer useful", "NotUseful { meta: None }"},
      {"a failed lookup, as the probe's warning shows it",
       make(HttpsProbeError::https(MeasureHttpsLatencyError::dns_lookup(lookup_failure()))), "Failed to run HTTPS probe",
       "Failed to run HTTPS probe: MeasureHttpsLatencyError::DnsLookup: no A or AAAA record for relay.example",
       "Failed to run HTTPS probe\nCaused by:\n    MeasureHttpsLatencyError::DnsLookup\n    no A or AAAA record for relay.example",
       "Https { source: DnsLookup { source: Error { message: \"no A or AAAA record for relay.example\", meta: None }, "
       "meta: None }, meta: None }"},
  });
}

TEST(ProbeError, TextForms) {
  // The first case stacks three typed layers on the two-level HTTP failure, so the alternate form
  // joins five texts and the report lists four causes under "Probe failed". The debug form nests
  // the three layers and stops at "error sending request".
  check({
      {"the whole chain down to the HTTP client",
       make(ProbeError::probe_failure(HttpsProbeError::https(MeasureHttpsLatencyError::http_request(http_failure())))),
       "Probe failed",
       "Probe failed: Failed to run HTTPS probe: HTTP request failed: error sending request: connection refused",
       "Probe failed\nCaused by:\n    Failed to run HTTPS probe\n    HTTP request failed\n    error sending request\n"
       "    connection refused",
       "ProbeFailure { source: Https { source: HttpRequest { source: Error { message: \"error sending request\", "
       "meta: None }, meta: None }, meta: None }, meta: None }"},
      {"all failed", make(ProbeError::all_probes_failed()), "All probes failed", "All probes failed", "All probes failed",
       "AllProbesFailed { meta: None }"},
      {"cancelled", make(ProbeError::cancelled()), "Probe cancelled", "Probe cancelled", "Probe cancelled",
       "Cancelled { meta: None }"},
      {"timed out: no cause", make(ProbeError::timeout()), "Probe timed out", "Probe timed out", "Probe timed out",
       "Timeout { meta: None }"},
  });
  // The kind lets callers recognise a timeout without comparing message text.
  EXPECT_EQ(ProbeError::timeout().kind(), ProbeErrorKind::Timeout);
}

}  // namespace
}  // namespace corvane::net_report

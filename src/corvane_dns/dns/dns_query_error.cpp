/*
 * Turns the kind of a query failure into an error object: a table gives the variant name and
 * message, and the constructor hands both to the base class. The factories here differ only in the
 * kind they pass, save the one for a double failure, which writes its own message and keeps both
 * inner errors.
 */
#include "corvane_dns/dns/dns_query_error.h"

namespace corvane_dns::dns {

namespace {

struct Text {
  const char* variant;
  const char* message;
};

// Indexed by the enum's integer value, so the rows must keep the order of DnsQueryErrorKind:
// MissingHost is 3 and finds "Missing host". A null message makes the constructor use the caller's
// text.
constexpr Text kTexts[] = {
    {"Timeout", "Request timed out"},
    {"NoResponse", "No response"},
    {"ResolveBoth", nullptr},
    {"MissingHost", "Missing host"},
    {"Resolve", "Failed to resolve"},
    {"InvalidResponse", "Invalid DNS response: not a query for _corvane.z32encodedpubkey"},
};

}  // namespace

DnsQueryError::DnsQueryError(DnsQueryErrorKind kind, Where where, std::string message)
    : KindedStackError(kind, "DnsQueryError", kTexts[static_cast<int>(kind)].variant,
                       kTexts[static_cast<int>(kind)].message ? kTexts[static_cast<int>(kind)].message
                                                              : std::move(message),
                       where) {}

DnsQueryError DnsQueryError::timeout(Where where) { return DnsQueryError(DnsQueryErrorKind::Timeout, where); }
DnsQueryError DnsQueryError::no_response(Where where) { return DnsQueryError(DnsQueryErrorKind::NoResponse, where); }
DnsQueryError DnsQueryError::resolve_both(DnsQueryError ipv4, DnsQueryError ipv6, Where where) {
  DnsQueryError e(DnsQueryErrorKind::ResolveBoth, where,
                  "Resolve failed, IPv4: " + ipv4.message() + ", IPv6: " + ipv6.message());
  e.add_field("ipv4", platform::error::alternate_debug(ipv4));
  e.add_field("ipv6", platform::error::alternate_debug(ipv6));
  // Moved last, because the message and both fields above still read these errors.
  e.ipv4_ = std::make_shared<const DnsQueryError>(std::move(ipv4));
  e.ipv6_ = std::make_shared<const DnsQueryError>(std::move(ipv6));
  return e;
}
DnsQueryError DnsQueryError::missing_host(Where where) { return DnsQueryError(DnsQueryErrorKind::MissingHost, where); }
DnsQueryError DnsQueryError::invalid_response(Where where) {
  return DnsQueryError(DnsQueryErrorKind::InvalidResponse, where);
}

}  // namespace corvane_dns::dns

#pragma once
// The error of a DNS lookup through the endpoint's `DnsResolver`.
//
// Kinds and messages: Timeout "Request timed out"; NoResponse "No response"; ResolveBoth "Resolve
// failed, IPv4: <ipv4 message>, IPv6: <ipv6 message>" (both lookups of lookup_ipv4_ipv6 failed; the
// two errors are kept); MissingHost "Missing host"; Resolve "Failed to resolve" (its cause says why);
// InvalidResponse "Invalid DNS response: not a query for _corvane.z32encodedpubkey".

#include <memory>

#include "platform/error/error.h"

namespace corvane::address_lookup {

enum class DnsErrorKind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse };

class DnsError : public platform::error::KindedError<DnsErrorKind> {
 public:
  static DnsError timeout(platform::error::Location where = platform::error::Location::current());
  static DnsError no_response(platform::error::Location where = platform::error::Location::current());
  static DnsError resolve_both(DnsError ipv4, DnsError ipv6,
                               platform::error::Location where = platform::error::Location::current());
  static DnsError missing_host(platform::error::Location where = platform::error::Location::current());
  // `source` becomes the cause.
  static DnsError resolve(platform::error::Error source,
                          platform::error::Location where = platform::error::Location::current());
  static DnsError invalid_response(platform::error::Location where = platform::error::Location::current());

  // The two errors of ResolveBoth; null for the other kinds.
  const DnsError* ipv4() const noexcept { return ipv4_.get(); }
  const DnsError* ipv6() const noexcept { return ipv6_.get(); }

 private:
  DnsError(DnsErrorKind kind, std::string message, platform::error::Location where)
      : KindedError(kind, std::move(message), where) {}
  std::shared_ptr<const DnsError> ipv4_;
  std::shared_ptr<const DnsError> ipv6_;
};

}  // namespace corvane::address_lookup

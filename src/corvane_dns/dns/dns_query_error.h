#pragma once
// `DnsQueryError`: the error of every DNS operation of the connectivity layer.
//
// Kinds and messages: Timeout "Request timed out"; NoResponse "No response"; ResolveBoth "Resolve
// failed, IPv4: <ipv4 message>, IPv6: <ipv6 message>" (both lookups of lookup_ipv4_ipv6 failed; the
// two errors are kept); MissingHost "Missing host"; Resolve "Failed to resolve" (its source says why:
// the resolver platform's error or a name that did not parse); InvalidResponse "Invalid DNS response:
// not a query for _corvane.z32encodedpubkey" (raised by nothing in this build).

#include <memory>

#include "platform/error/stack_error.h"

namespace corvane_dns::dns {

enum class DnsQueryErrorKind { Timeout, NoResponse, ResolveBoth, MissingHost, Resolve, InvalidResponse };

class DnsQueryError : public platform::error::KindedStackError<DnsQueryErrorKind> {
 public:
  using Where = platform::error::ErrorLocation;

  static DnsQueryError timeout(Where where = Where::current());
  static DnsQueryError no_response(Where where = Where::current());
  static DnsQueryError resolve_both(DnsQueryError ipv4, DnsQueryError ipv6, Where where = Where::current());
  static DnsQueryError missing_host(Where where = Where::current());
  // `source` becomes the source.
  template <class E>
  static DnsQueryError resolve(E source, Where where = Where::current()) {
    static_assert(std::is_base_of_v<platform::error::Error, E>);
    DnsQueryError e(DnsQueryErrorKind::Resolve, where);
    e.set_cause(std::move(source));
    return e;
  }
  static DnsQueryError invalid_response(Where where = Where::current());

  // The two errors of ResolveBoth; null for the other kinds.
  const DnsQueryError* ipv4() const noexcept { return ipv4_.get(); }
  const DnsQueryError* ipv6() const noexcept { return ipv6_.get(); }

 private:
  DnsQueryError(DnsQueryErrorKind kind, Where where, std::string message = {});
  std::shared_ptr<const DnsQueryError> ipv4_;
  std::shared_ptr<const DnsQueryError> ipv6_;
};

}  // namespace corvane_dns::dns

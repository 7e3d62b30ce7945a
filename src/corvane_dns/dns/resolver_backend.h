#pragma once
// `ResolverBackend`: what a `DnsResolver` asks its DNS questions of, and `TxtStrings`.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "corvane_dns/dns/dns_query_error.h"
#include "platform/async/executor.h"

namespace corvane_dns::dns {

// One TXT record of an answer: its character-strings in record order, bytes (not necessarily UTF-8).
struct TxtStrings {
  std::vector<std::string> strings;
  friend bool operator==(const TxtStrings&, const TxtStrings&) = default;
};

template <class T>
using DnsResult = platform::error::Result<T, DnsQueryError>;
using Ipv4Result = DnsResult<std::vector<boost::asio::ip::address_v4>>;
using Ipv6Result = DnsResult<std::vector<boost::asio::ip::address_v6>>;
using TxtResult = DnsResult<std::vector<TxtStrings>>;

// A backend. Lookups own what they need (their copy of the name and of the backend's resources), so
// one in progress is unaffected when the backend is replaced; they resume on the caller's executor.
class ResolverBackend {
 public:
  virtual ~ResolverBackend() = default;
  // Debug form.
  virtual std::string debug() const = 0;
  // The addresses of `host`, in answer order (possibly none); Resolve when the lookup fails.
  virtual platform::async::asio::awaitable<Ipv4Result> lookup_ipv4(std::string host) = 0;
  virtual platform::async::asio::awaitable<Ipv6Result> lookup_ipv6(std::string host) = 0;
  // The TXT records of `name`, in answer order.
  virtual platform::async::asio::awaitable<TxtResult> lookup_txt(std::string name) = 0;
  // Answers cached until now are no longer used.
  virtual void clear_cache() = 0;
  // A new, independent backend of the same kind, built afresh (reading the system configuration anew).
  virtual std::shared_ptr<ResolverBackend> reset() const = 0;
};

}  // namespace corvane_dns::dns

#pragma once
// `DnsResolver`: the endpoint's shared DNS resolver, a handle {inner} over a replaceable backend.
//
// Least form: the lookups themselves (the DNS backend over the system configuration) come with the
// address-lookup work. Until then the default backend fails every lookup with Resolve ("Failed to
// resolve") whose cause says that this build has no DNS backend yet. What is whole here: the handle,
// `reset` and `lookup_ipv4_ipv6` over whatever backend it holds.
//
// Copies share one inner backend. Thread-safe.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/address_lookup/dns_error.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/udp/udp_socket.h"

namespace corvane::address_lookup {

using LookupResult = platform::error::Result<std::vector<platform::udp::IpAddress>, DnsError>;

// One DNS backend. Lookups run on the caller's executor.
class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  virtual platform::async::asio::awaitable<LookupResult> lookup_a(std::string host) = 0;
  virtual platform::async::asio::awaitable<LookupResult> lookup_aaaa(std::string host) = 0;
  // A new backend of the same kind, built afresh (re-reading the system configuration).
  virtual std::shared_ptr<DnsBackend> fresh() const = 0;
};

class DnsResolver {
 public:
  // Over the default backend (see above).
  DnsResolver();
  explicit DnsResolver(std::shared_ptr<DnsBackend> backend, platform::async::Clock* clock = nullptr);

  // Replaces the inner backend atomically by a fresh one that the current one builds; lookups that
  // already hold the old one finish with it. Never fails.
  void reset();

  // The A and the AAAA lookup of `host` together, each bounded by `timeout` (Timeout when it runs
  // out); completes when both have. Both succeeded: the IPv4 addresses, then the IPv6 ones, each in
  // its lookup's order (possibly none). One succeeded: its addresses alone. Both failed: ResolveBoth.
  platform::async::asio::awaitable<LookupResult> lookup_ipv4_ipv6(std::string host,
                                                                  platform::async::Clock::Duration timeout) const;

  // The current inner backend.
  std::shared_ptr<DnsBackend> inner() const;

  // "DnsResolver { inner: .. }".
  std::string debug() const { return "DnsResolver { inner: .. }"; }

 private:
  struct State {
    mutable std::mutex mu;
    std::shared_ptr<DnsBackend> inner;
    platform::async::Clock* clock;
  };
  std::shared_ptr<State> state_;
};

}  // namespace corvane::address_lookup

#pragma once
// `DnsResolver`: the endpoint's shared DNS resolver, a handle {inner} over a replaceable backend.
//
// Every name the connectivity layer resolves goes through one of these. `DnsResolver()` (the default
// `Builder`) reads the system's configuration (platform_resolver.h); tests install scripted backends.
// Copies share one `Inner`. Thread-safe: loading the backend takes an atomic snapshot, `reset` replaces
// it with one compare-and-swap.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvane_dns/dns/reset_signal.h"
#include "corvane_dns/dns/resolver_backend.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"

namespace boost::asio::ssl {
class context;
}

namespace corvane_dns::dns {

using LookupResult = DnsResult<std::vector<boost::asio::ip::address>>;

// The transport of an extra name server.
enum class DnsProtocol { Udp, Tcp, Tls, Https };

class DnsResolver;

// What a resolver is built from. The default: the system configuration, no extra name servers, no
// TLS configuration.
struct Builder {
  bool use_system_defaults = true;
  // Added after the configured ones, each at its own address and port.
  std::vector<std::pair<boost::asio::ip::udp::endpoint, DnsProtocol>> nameservers;
  // For name servers reached over TLS or HTTPS (without it their queries fail with Resolve, "no TLS
  // configuration for this name server", and nothing is sent). The program never builds a resolver
  // with such servers (every one it builds is the default): only tests reach those transports.
  std::shared_ptr<boost::asio::ssl::context> tls_client_config;

  // Never fails: an unreadable configuration falls back to public servers (platform_resolver.h).
  DnsResolver build() const;
  // "Builder { use_system_defaults: true, nameservers: [], tls_client_config: None }".
  std::string debug() const;
};

struct Inner {
  ResetSignal notify_reset;
  std::atomic<std::shared_ptr<ResolverBackend>> resolver;
  // Where lookup_ipv4_ipv6 measures its bound; never null.
  platform::async::Clock* clock = nullptr;

  // "Inner { notify_reset: ResetSignal, resolver: <backend's debug form> }".
  std::string debug() const;
};

class DnsResolver {
 public:
  // From the default `Builder`.
  DnsResolver();
  // Over `backend`; `clock` (null: the real one) bounds lookup_ipv4_ipv6 and must outlive every copy.
  explicit DnsResolver(std::shared_ptr<ResolverBackend> backend, platform::async::Clock* clock = nullptr);

  // Replaces the backend by the one its `reset` builds, only when no other reset replaced it
  // meanwhile; the winner alone wakes the tasks waiting on `notify_reset`. Lookups that hold the old
  // backend finish with it. Never fails; does not wait.
  void reset();

  // The A and the AAAA lookup of `host` together, each bounded by `timeout` (Timeout when it runs
  // out); completes when both have. Both succeeded: the IPv4 addresses, then the IPv6 ones, each in
  // its lookup's order (possibly none). One succeeded: its addresses alone. Both failed: ResolveBoth.
  platform::async::asio::awaitable<LookupResult> lookup_ipv4_ipv6(std::string host,
                                                                  platform::async::Clock::Duration timeout) const;

  // A snapshot of the current backend.
  std::shared_ptr<ResolverBackend> inner() const;
  // The shared record.
  const std::shared_ptr<Inner>& shared_inner() const noexcept { return inner_; }

  // "DnsResolver { inner: Inner { .. } }".
  std::string debug() const;

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace corvane_dns::dns

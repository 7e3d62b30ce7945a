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
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "corvane_dns/dns/reset_signal.h"
#include "corvane_dns/dns/resolver_backend.h"
#include "corvane_dns/dns/staggered_error.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/async/generator.h"

namespace boost::asio::ssl {
class context;
}
namespace boost::urls {
class url_view;
}

namespace corvane_dns::dns {

using LookupResult = DnsResult<std::vector<boost::asio::ip::address>>;
template <class T>
using StaggeredResult = platform::error::Result<T, StaggeredError<DnsQueryError>>;
// One item of resolve_host's stream.
using HostItem = DnsResult<boost::asio::ip::address>;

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
  // Where the lookups measure their bounds and staggered delays; never null.
  platform::async::Clock* clock = nullptr;

  // "Inner { notify_reset: ResetSignal, resolver: <backend's debug form> }".
  std::string debug() const;
};

class DnsResolver {
 public:
  // From the default `Builder`.
  DnsResolver();
  // Over `backend`; `clock` (null: the real one) times the lookups and must outlive every copy.
  explicit DnsResolver(std::shared_ptr<ResolverBackend> backend, platform::async::Clock* clock = nullptr);

  // Replaces the backend by the one its `reset` builds, only when no other reset replaced it
  // meanwhile; the winner alone wakes the tasks waiting on `notify_reset`. Lookups that hold the old
  // backend finish with it. Never fails; does not wait.
  void reset();

  // The lookups below take the host as text, copied at the call, and `timeout`, the bound of each
  // single query. Each is lazy (nothing is asked before it is first awaited), starts no task of its
  // own and does not refer to this handle once made. They resume on the awaiting executor;
  // cancelling one (or dropping it) cancels its queries, timers and its wait for a reset.
  //
  // One bounded query: waits for a reset of the resolver before reading the backend, then asks the
  // backend of the moment. The query's own outcome (records or its Resolve error) when it finishes
  // first; a reset before that abandons it and starts over on the new backend with a full new
  // timeout (so a lookup that keeps being reset runs past its timeout); else, once the timeout has
  // passed, Timeout. When several hold at one wake-up the query wins, then the reset.
  platform::async::asio::awaitable<Ipv4Result> lookup_ipv4(std::string host, platform::async::Clock::Duration timeout) const;
  platform::async::asio::awaitable<Ipv6Result> lookup_ipv6(std::string host, platform::async::Clock::Duration timeout) const;
  platform::async::asio::awaitable<TxtResult> lookup_txt(std::string name, platform::async::Clock::Duration timeout) const;

  // The bounded A and AAAA lookups of `host` together, neither cancelling the other; completes when
  // both have. Both succeeded: the IPv4 addresses, then the IPv6 ones, each in answer order (possibly
  // none, duplicates kept). One succeeded: its addresses alone, the other error dropped. Both failed:
  // ResolveBoth with the A lookup's error as ipv4.
  platform::async::asio::awaitable<LookupResult> lookup_ipv4_ipv6(std::string host,
                                                                  platform::async::Clock::Duration timeout) const;

  // The lookups above staggered by `delays` (run_staggered, staggered.h; callers pass
  // STAGGER_DELAYS_MS of staggered.h, which must outlive the operation): the first success, or StaggeredError.
  platform::async::asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address_v4>>> lookup_ipv4_staggered(
      std::string host, platform::async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const;
  platform::async::asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address_v6>>> lookup_ipv6_staggered(
      std::string host, platform::async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const;
  platform::async::asio::awaitable<StaggeredResult<std::vector<boost::asio::ip::address>>> lookup_ipv4_ipv6_staggered(
      std::string host, platform::async::Clock::Duration timeout, std::span<const std::uint64_t> delays) const;

  // The host of `url` (read at the call) as a stream of addresses for a dial. No host: one
  // MissingHost, then the end. An IPv4 or IPv6 literal: that address once, nothing asked. A name:
  // the bounded A and AAAA lookups side by side; each one's addresses as soon as it has them, in
  // answer order (the A lookup's first when both have finished), no duplicate removed; a failed
  // lookup adds nothing. At the end, when no address came: ResolveBoth when both failed (the A
  // lookup's error as ipv4), else NoResponse. After the end, nothing more. Dropping the stream cancels
  // both lookups.
  platform::async::Generator<HostItem> resolve_host(const boost::urls::url_view& url,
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

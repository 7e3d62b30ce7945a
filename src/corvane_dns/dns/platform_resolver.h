#pragma once
// `PlatformResolver`: the backend over the DNS resolver platform (platform/dns/resolver.h), and
// `build_platform_resolver`, which turns a `Builder` into that platform's resolver.

#include <array>
#include <string>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane_dns/dns/resolver_backend.h"
#include "platform/dns/resolver.h"

namespace corvane_dns::dns {

// System name servers that are never used: IPv6 site-local addresses some systems list by default.
extern const std::array<const char*, 3> IGNORED_SITE_LOCAL_DNS_SERVERS;
// Used, each over UDP and then TCP to port 53, when the system configuration cannot be read.
extern const std::array<const char*, 4> FALLBACK_NAMESERVERS;

// Builds the platform resolver of `builder`:
//   use_system_defaults: the system configuration without IGNORED_SITE_LOCAL_DNS_SERVERS (domain,
//     search list and options as read); when it cannot be read, a WARN (target corvane_dns::dns,
//     "Failed to read the system's DNS config, using Google DNS servers as fallback.", field reason)
//     and FALLBACK_NAMESERVERS with no domain, no search list and default options;
//   otherwise an empty configuration;
// then each extra name server appended (Tls with the server name set to the IP's text, Https also
// with the path "/dns-query"); negative answers never cached. Never fails: a platform that refuses
// these configurations breaks an invariant and stops the program ("config works").
platform::dns::Resolver build_platform_resolver(const Builder& builder, platform::async::Clock* clock = nullptr);

class PlatformResolver final : public ResolverBackend {
 public:
  // `clock` (null: the real one) measures the cache's ages, here and in the backends `reset` builds.
  PlatformResolver(platform::dns::Resolver resolver, Builder builder, platform::async::Clock* clock = nullptr)
      : resolver_(std::move(resolver)), builder_(std::move(builder)), clock_(clock) {}

  // "PlatformResolver { resolver: Resolver { .. }, builder: Builder { .. } }".
  std::string debug() const override;
  // Each fails with Resolve whose source is the platform's error (platform/dns/resolve_error.h).
  platform::async::asio::awaitable<Ipv4Result> lookup_ipv4(std::string host) override;
  platform::async::asio::awaitable<Ipv6Result> lookup_ipv6(std::string host) override;
  platform::async::asio::awaitable<TxtResult> lookup_txt(std::string name) override;
  void clear_cache() override;
  // A new backend from `build_platform_resolver` on a copy of the builder; its cache starts empty.
  std::shared_ptr<ResolverBackend> reset() const override;

  const platform::dns::Resolver& resolver() const noexcept { return resolver_; }

 private:
  platform::dns::Resolver resolver_;
  Builder builder_;
  platform::async::Clock* clock_;
};

}  // namespace corvane_dns::dns

/*
 * Resolves host names through the DNS resolver and delivers the addresses in two forms. `resolve`
 * does the lookup and yields UDP endpoints; the hook from `name_hook` runs it through
 * `hook_lookup`, which converts both the addresses and the error for the HTTP client.
 */
#include "corvane/http_name_resolver.h"

namespace corvane {

platform::async::asio::awaitable<platform::error::Result<std::vector<platform::udp::Endpoint>, corvane_dns::dns::DnsQueryError>>
HttpNameResolver::resolve(std::string host) const {
  // Copies of the name and the resolver live in this frame until it completes.
  corvane_dns::dns::DnsResolver resolver = resolver_;
  auto op = resolver.lookup_ipv4_ipv6(std::move(host), kLookupTimeout);
  auto ips = co_await std::move(op);
  if (!ips) co_return tl::unexpected(std::move(ips.error()));
  std::vector<platform::udp::Endpoint> out;
  out.reserve(ips->size());
  for (const auto& ip : *ips) out.emplace_back(ip, 0);
  co_return out;
}

namespace {

platform::async::asio::awaitable<platform::error::Result<platform::http::Addresses, std::shared_ptr<const platform::error::Error>>>
hook_lookup(HttpNameResolver resolver, std::string host) {
  // `resolve` is a member coroutine that reads `resolver_` through `this`; the by-value `resolver`
  // parameter keeps that object alive in this frame until the await ends.
  auto op = resolver.resolve(std::move(host));
  auto found = co_await std::move(op);
  if (!found) co_return tl::unexpected(std::make_shared<const corvane_dns::dns::DnsQueryError>(std::move(found.error())));
  platform::http::Addresses out;
  out.reserve(found->size());
  for (const auto& ep : *found) out.emplace_back(ep.address(), ep.port());
  co_return out;
}

}  // namespace

platform::http::NameHook HttpNameResolver::name_hook() const {
  // Capturing a copy of `*this` lets the hook outlive this object, and each call copies it again,
  // so a running lookup does not depend on the hook either.
  return [resolver = *this](std::string host) { return hook_lookup(resolver, std::move(host)); };
}

}  // namespace corvane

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

}  // namespace corvane

#pragma once
// `HttpNameResolver`: how the HTTP clients of address lookup and the network report find a host's
// addresses, through the endpoint's DNS resolver. `resolve` copies the name and a share of the
// resolver and returns a lazy operation: nothing is looked up before it is first awaited. Then the A
// and the AAAA lookup run together (DnsResolver::lookup_ipv4_ipv6), each bounded by 3 s and started
// over when the resolver is reset meanwhile. At least one succeeded: its addresses,
// IPv4 before IPv6, each in its lookup's order, every one with port 0 (the client connects to the
// port of its URL); a failed lookup adds nothing and its error is dropped silently, and the list may
// be empty. Both failed: the resolver's ResolveBoth with both errors. Resumes on the awaiting
// executor; cancelling it abandons both lookups.
//
// `name_hook` is the same lookup in the form the HTTP client (platform/http/client.h) takes: the
// addresses as TCP endpoints with port 0, the DnsQueryError as the shared cause.

#include <chrono>
#include <string>
#include <vector>

#include "corvane_dns/dns/dns_resolver.h"
#include "platform/http/client.h"
#include "platform/udp/udp_socket.h"

namespace corvane {

class HttpNameResolver {
 public:
  static constexpr std::chrono::seconds kLookupTimeout{3};

  explicit HttpNameResolver(corvane_dns::dns::DnsResolver resolver) : resolver_(std::move(resolver)) {}

  platform::async::asio::awaitable<platform::error::Result<std::vector<platform::udp::Endpoint>, corvane_dns::dns::DnsQueryError>>
  resolve(std::string host) const;

  // A hook that holds a share of this resolver.
  platform::http::NameHook name_hook() const;

 private:
  corvane_dns::dns::DnsResolver resolver_;
};

}  // namespace corvane

#include "corvane_dns/dns/dns_resolver.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane_dns/dns/platform_resolver.h"
#include "platform/async/timeout.h"
#include "platform/text/debug_text.h"

namespace corvane_dns::dns {

namespace async = platform::async;
namespace asio = platform::async::asio;
using platform::text::DebugStruct;

namespace {

const char* protocol_name(DnsProtocol p) {
  switch (p) {
    case DnsProtocol::Udp: return "Udp";
    case DnsProtocol::Tcp: return "Tcp";
    case DnsProtocol::Tls: return "Tls";
    case DnsProtocol::Https: return "Https";
  }
  return "Udp";
}

template <class Addr>
asio::awaitable<LookupResult> widened(asio::awaitable<DnsResult<std::vector<Addr>>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(std::move(r.error()));
  std::vector<boost::asio::ip::address> out(r->begin(), r->end());
  co_return out;
}

asio::awaitable<LookupResult> bounded(async::Clock& clock, async::Clock::Duration timeout,
                                      asio::awaitable<LookupResult> op) {
  auto r = co_await async::timeout(clock, timeout, std::move(op));
  if (!r) co_return tl::unexpected(DnsQueryError::timeout());
  co_return std::move(*r);
}

}  // namespace

DnsResolver Builder::build() const {
  return DnsResolver(std::make_shared<PlatformResolver>(build_platform_resolver(*this), *this));
}

std::string Builder::debug() const {
  std::string servers = "[";
  for (std::size_t i = 0; i < nameservers.size(); ++i) {
    if (i) servers += ", ";
    const auto& [ep, proto] = nameservers[i];
    const std::string ip = ep.address().is_v6() ? "[" + ep.address().to_string() + "]" : ep.address().to_string();
    servers += "(" + ip + ":" + std::to_string(ep.port()) + ", " + protocol_name(proto) + ")";
  }
  servers += "]";
  return DebugStruct("Builder")
      .field("use_system_defaults", use_system_defaults ? "true" : "false")
      .field("nameservers", servers)
      .field("tls_client_config", tls_client_config ? "Some(..)" : "None")
      .finish();
}

std::string Inner::debug() const {
  auto backend = resolver.load();
  return DebugStruct("Inner").field("notify_reset", "ResetSignal").field("resolver", backend->debug()).finish();
}

DnsResolver::DnsResolver() : DnsResolver(Builder().build()) {}

DnsResolver::DnsResolver(std::shared_ptr<ResolverBackend> backend, async::Clock* clock)
    : inner_(std::make_shared<Inner>()) {
  inner_->resolver.store(std::move(backend));
  inner_->clock = clock ? clock : &async::Clock::real();
}

void DnsResolver::reset() {
  std::shared_ptr<ResolverBackend> current = inner_->resolver.load();
  std::shared_ptr<ResolverBackend> replacement = current->reset();
  if (inner_->resolver.compare_exchange_strong(current, std::move(replacement))) {
    inner_->notify_reset.notify_waiters();
  }
}

std::shared_ptr<ResolverBackend> DnsResolver::inner() const { return inner_->resolver.load(); }

std::string DnsResolver::debug() const { return DebugStruct("DnsResolver").field("inner", inner_->debug()).finish(); }

asio::awaitable<LookupResult> DnsResolver::lookup_ipv4_ipv6(std::string host, async::Clock::Duration timeout) const {
  using namespace boost::asio::experimental::awaitable_operators;
  std::shared_ptr<ResolverBackend> backend = inner();
  async::Clock& clock = *inner_->clock;
  auto v4_op = bounded(clock, timeout, widened(backend->lookup_ipv4(host)));
  auto v6_op = bounded(clock, timeout, widened(backend->lookup_ipv6(host)));
  auto [v4, v6] = co_await (std::move(v4_op) && std::move(v6_op));
  if (v4 && v6) {
    v4->insert(v4->end(), v6->begin(), v6->end());
    co_return std::move(*v4);
  }
  if (v4) co_return std::move(*v4);
  if (v6) co_return std::move(*v6);
  co_return tl::unexpected(DnsQueryError::resolve_both(std::move(v4.error()), std::move(v6.error())));
}

}  // namespace corvane_dns::dns

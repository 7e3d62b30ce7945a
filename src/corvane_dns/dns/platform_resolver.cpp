/*
 * Answers A, AAAA and TXT lookups with the platform's DNS resolver. build_platform_resolver
 * gathers name servers from the system or, if that cannot be read, from a fixed public list, then
 * appends the builder's own. The lookup methods share one query template, which converts records
 * and wraps a failure as a Resolve error. The object keeps its builder and clock so that reset can
 * go through the same construction again.
 */
#include "corvane_dns/dns/platform_resolver.h"

#include <algorithm>

#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane_dns::dns {

namespace asio = platform::async::asio;
namespace pdns = platform::dns;
using boost::asio::ip::address;

const std::array<const char*, 3> IGNORED_SITE_LOCAL_DNS_SERVERS = {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2",
                                                                   "fec0:0:0:ffff::3"};
const std::array<const char*, 4> FALLBACK_NAMESERVERS = {"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888",
                                                         "2001:4860:4860::8844"};

namespace {

constexpr const char* kPlatformResolverTarget = "corvane_dns::dns";

// Compares parsed addresses, not text, so a different spelling of the same address still matches.
bool ignored(const address& ip) {
  return std::any_of(IGNORED_SITE_LOCAL_DNS_SERVERS.begin(), IGNORED_SITE_LOCAL_DNS_SERVERS.end(),
                     [&](const char* text) { return boost::asio::ip::make_address(text) == ip; });
}

// Gives each address a UDP entry and then a TCP entry, so the four addresses become eight name
// servers.
pdns::ResolverConfig fallback_config() {
  pdns::ResolverConfig config;
  for (const char* text : FALLBACK_NAMESERVERS) {
    const address ip = boost::asio::ip::make_address(text);
    config.name_servers.push_back({ip, 53, pdns::Transport::Udp, {}, {}});
    config.name_servers.push_back({ip, 53, pdns::Transport::Tcp, {}, {}});
  }
  return config;
}

pdns::NameServer extra_server(const boost::asio::ip::udp::endpoint& ep, DnsProtocol protocol) {
  pdns::NameServer s{ep.address(), ep.port(), pdns::Transport::Udp, {}, {}};
  switch (protocol) {
    case DnsProtocol::Udp: break;
    case DnsProtocol::Tcp: s.transport = pdns::Transport::Tcp; break;
    case DnsProtocol::Tls:
      s.transport = pdns::Transport::Tls;
      s.tls_name = ep.address().to_string();
      break;
    case DnsProtocol::Https:
      s.transport = pdns::Transport::Https;
      s.tls_name = ep.address().to_string();
      s.http_path = "/dns-query";
      break;
  }
  return s;
}

// The resolver is taken by value, so the coroutine holds its own copy while suspended. Out and
// type must agree, since std::get chooses the record data by Out alone: address_v4 goes with kA,
// address_v6 with kAaaa, TxtStrings with kTxt.
template <class Out>
asio::awaitable<DnsResult<std::vector<Out>>> query(pdns::Resolver resolver, std::string name, std::uint16_t type) {
  auto op = resolver.query(std::move(name), type);
  auto r = co_await std::move(op);
  if (!r) co_return tl::unexpected(DnsQueryError::resolve(std::move(r.error())));
  std::vector<Out> out;
  for (const pdns::Record& rec : *r) {
    if constexpr (std::is_same_v<Out, boost::asio::ip::address_v4>) {
      out.emplace_back(std::get<std::array<std::uint8_t, 4>>(rec.data));
    } else if constexpr (std::is_same_v<Out, boost::asio::ip::address_v6>) {
      out.emplace_back(std::get<std::array<std::uint8_t, 16>>(rec.data));
    } else {
      out.push_back(TxtStrings{std::get<pdns::TxtData>(rec.data)});
    }
  }
  co_return out;
}

}  // namespace

pdns::Resolver build_platform_resolver(const Builder& builder, platform::async::Clock* clock) {
  pdns::ResolverConfig config;
  if (builder.use_system_defaults) {
    auto system = pdns::read_system_config();
    if (system) {
      config = std::move(*system);
      // Filters only what the system reported; the fallback list and the builder's servers are not
      // checked.
      std::erase_if(config.name_servers, [](const pdns::NameServer& s) { return ignored(s.ip); });
    } else {
      KESTRUNE_WARN(kPlatformResolverTarget, "Failed to read the system's DNS config, using Google DNS servers as fallback.",
                    {"reason", system.error().chain()});
      config = fallback_config();
    }
  }
  // Runs whether or not the system defaults are used. Without them, these are the only name
  // servers in the configuration.
  for (const auto& [ep, protocol] : builder.nameservers) config.name_servers.push_back(extra_server(ep, protocol));
  pdns::ResolverOptions options;
  // Allows negative answers no caching time, so a name that did not exist a moment ago is asked
  // for again.
  options.max_negative_ttl = std::chrono::seconds(0);
  auto built = pdns::Resolver::build(std::move(config), options, builder.tls_client_config, clock);
  // The result is dereferenced on the next line, which is valid only if it holds a value.
  KESTRUNE_ASSERT(built.has_value(), "config works");
  return std::move(*built);
}

std::string PlatformResolver::debug() const {
  return platform::text::DebugStruct("PlatformResolver")
      .field("resolver", resolver_.debug())
      .field("builder", builder_.debug())
      .finish();
}

asio::awaitable<Ipv4Result> PlatformResolver::lookup_ipv4(std::string host) {
  return query<boost::asio::ip::address_v4>(resolver_, std::move(host), pdns::rr_type::kA);
}

asio::awaitable<Ipv6Result> PlatformResolver::lookup_ipv6(std::string host) {
  return query<boost::asio::ip::address_v6>(resolver_, std::move(host), pdns::rr_type::kAaaa);
}

asio::awaitable<TxtResult> PlatformResolver::lookup_txt(std::string name) {
  return query<TxtStrings>(resolver_, std::move(name), pdns::rr_type::kTxt);
}

void PlatformResolver::clear_cache() { resolver_.clear_cache(); }

// Reads the system configuration again when the builder uses it, so changed name servers are
// picked up. This object stays as it is for lookups still using it, and the new one receives the
// same settings and clock, ready for a later reset.
std::shared_ptr<ResolverBackend> PlatformResolver::reset() const {
  Builder copy = builder_;
  auto resolver = build_platform_resolver(copy, clock_);
  return std::make_shared<PlatformResolver>(std::move(resolver), std::move(copy), clock_);
}

}  // namespace corvane_dns::dns

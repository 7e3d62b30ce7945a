/*
 * Builds a device address from separate parts and reads the parts back by kind, all over one
 * ordered variant set, so relay_url can stop at the first match while ip_addrs has to visit the
 * whole set.
 */
#include "corvane/endpoint_addr.h"

namespace corvane {

EndpointAddr EndpointAddr::from_parts(EndpointId endpoint, std::optional<RelayUrl> relay,
                                      const std::set<SocketAddr>& direct) {
  EndpointAddr addr(endpoint);
  if (relay) addr.addrs.insert(*relay);
  for (const auto& ip : direct) addr.addrs.insert(ip);
  return addr;
}

std::optional<RelayUrl> EndpointAddr::relay_url() const {
  for (const auto& a : addrs)
    if (auto* r = std::get_if<RelayUrl>(&a)) return *r;
  return std::nullopt;
}

std::set<SocketAddr> EndpointAddr::ip_addrs() const {
  std::set<SocketAddr> out;
  for (const auto& a : addrs)
    if (auto* ip = std::get_if<SocketAddr>(&a)) out.insert(*ip);
  return out;
}

}  // namespace corvane

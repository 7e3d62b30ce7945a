/*
 * Converts a path to and from its `PathAddr` form and renders it as text, branching on the kind it
 * holds; whatever is neither IP nor relay is taken as custom, so a fourth kind would need a branch
 * in each function.
 */
#include "corvane/socket/transports/network_path.h"

#include "corvane/socket/addr_conv.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

using platform::text::debug_option;
using platform::text::DebugStruct;

PathAddr NetworkPath::to_path_addr() const {
  if (const auto* ip = as_ip()) return PathAddr::ip(ip->remote);
  if (const auto* r = as_relay()) return PathAddr::relay(r->url, r->endpoint_id);
  return PathAddr::custom(as_custom()->remote);
}

// Undoes to_path_addr() for a path without a local side; a local side once dropped does not come
// back.
NetworkPath NetworkPath::from_path_addr(const PathAddr& addr) {
  if (const auto* ip = addr.as_ip()) return Ip{*ip, std::nullopt};
  if (const auto* r = addr.as_relay()) return Relay{r->url, r->endpoint_id};
  return Custom{*addr.as_custom(), std::nullopt};
}

std::string NetworkPath::display() const {
  if (const auto* ip = as_ip()) {
    if (ip->local) return "Ip(" + ip_text(*ip->local) + "->" + addr_text(ip->remote) + ")";
    return "Ip(" + addr_text(ip->remote) + ")";
  }
  if (const auto* r = as_relay()) return "Relay(" + r->url.text() + ", " + r->endpoint_id.display() + ")";
  const auto& c = *as_custom();
  if (c.local) return "Custom(" + c.local->display() + "->" + c.remote.display() + ")";
  return "Custom(" + c.remote.display() + ")";
}

std::string NetworkPath::debug() const {
  if (const auto* ip = as_ip()) {
    // An absent local side still gets its field here, while display() leaves it out.
    std::optional<std::string> local;
    if (ip->local) local = ip_text(*ip->local);
    return DebugStruct("Ip").field("remote", addr_text(ip->remote)).field("local", debug_option(local)).finish();
  }
  if (const auto* r = as_relay())
    return DebugStruct("Relay").field("url", r->url.debug()).field("endpoint_id", r->endpoint_id.debug()).finish();
  const auto& c = *as_custom();
  std::optional<std::string> local;
  if (c.local) local = custom_addr_debug(*c.local);
  return DebugStruct("Custom").field("remote", custom_addr_debug(c.remote)).field("local", debug_option(local)).finish();
}

}  // namespace corvane::socket::transports

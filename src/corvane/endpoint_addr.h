#pragma once
// `EndpointAddr`: a device's address, its `EndpointId` and the set of transport addresses at which it
// may be reached. The set is ordered (relay URLs, then IP socket addresses, then custom addresses,
// each kind ordered by its own value) and holds no duplicates, so it has a defined first relay.

#include <optional>
#include <set>
#include <variant>

#include "corvane/custom_addr.h"
#include "corvane/public_key.h"
#include "corvane/relay_url.h"
#include "corvane/socket_addr.h"

namespace corvane {

// One transport address: Relay, Ip or Custom, ordered in that order of kinds.
using TransportAddr = std::variant<RelayUrl, SocketAddr, CustomAddr>;

struct EndpointAddr {
  EndpointId id;
  std::set<TransportAddr> addrs;

  // An address with no transport addresses (reached through address lookup).
  explicit EndpointAddr(EndpointId endpoint) : id(endpoint) {}
  // An address from an id, an optional relay and direct socket addresses.
  static EndpointAddr from_parts(EndpointId endpoint, std::optional<RelayUrl> relay,
                                 const std::set<SocketAddr>& direct);

  // The first relay URL of the set, if any.
  std::optional<RelayUrl> relay_url() const;
  // The IP socket addresses of the set, in order.
  std::set<SocketAddr> ip_addrs() const;

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

}  // namespace corvane

#pragma once
// The machine's network as the monitor sees it at one moment: its interfaces and their addresses, a
// summary of what is usable, and the default route. A plain value: copies are independent, equality
// is field by field (a new `State` is published only when it differs from the last one).

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/netmon/local_addresses.h"

namespace platform::netmon {

// The operating system's flags of an IPv6 interface address.
struct Ipv6Flags {
  bool deprecated = false;  // its preferred lifetime is over: kept for existing flows, not for new ones
  bool temporary = false;   // a privacy address the system made and will replace
  bool tentative = false;   // duplicate-address detection still runs: the address cannot be used yet
  bool duplicated = false;  // duplicate-address detection found another holder: the address is unusable
  bool permanent = false;   // configured without a lifetime (by hand, or statically)
  bool operator==(const Ipv6Flags&) const = default;
};

struct InterfaceAddress {
  IpAddress address;               // IPv6 link-local addresses carry the interface index as scope id
  std::optional<Ipv6Flags> flags;  // IPv6 addresses only
  bool operator==(const InterfaceAddress&) const = default;
};

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addresses;  // in the order the system lists them; none while down
  bool operator==(const Interface&) const = default;
};

struct State {
  // Each address once: interfaces by index, each in the order the system lists its addresses.
  // Interfaces that are down contribute none.
  LocalAddresses local_addresses;
  std::vector<Interface> interfaces;  // by index
  // An IPv4 address that is not loopback exists.
  bool have_v4 = false;
  // An IPv6 address exists that is neither loopback, link-local, tentative nor duplicated.
  bool have_v6 = false;
  // The interface of the default route of the main table with the lowest metric (IPv4 before IPv6
  // on equal metrics), when there is one.
  std::optional<std::string> default_route_interface;
  // The gateway of the IPv4 default route with the lowest metric, when it names one.
  std::optional<boost::asio::ip::address_v4> default_gateway_v4;

  bool operator==(const State&) const = default;

  // The flags of `address` as the first interface holding it lists them; none for IPv4 addresses
  // and addresses no interface holds. Scope ids are compared too.
  std::optional<Ipv6Flags> ipv6_flags(const IpAddress& address) const;
};

// Whether going from `before` to `after` is a major change, one after which the sockets are bound
// afresh: the default route's interface changed, `have_v4` or `have_v6` changed, or the regular
// addresses gained or lost an address that is not IPv6 link-local (their order does not count).
// Everything else (flags, link-local addresses, loopback addresses, interfaces coming and going
// without addresses, the gateway alone) is minor.
bool is_major(const State& before, const State& after);

// The debug form, on one line: "State { local_addresses: ..., interfaces: [...], have_v4: ..., ... }".
std::string to_string(const State& state);

}  // namespace platform::netmon

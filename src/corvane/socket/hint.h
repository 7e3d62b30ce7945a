#pragma once
// The network-change hint the socket hands the QUIC endpoint after its local network changed: the
// device's local addresses as they are now, and the verdict on each QUIC path whether it may stay.
//
//   auto hint = Hint::from(platform::netmon::local_addresses().value());
//   endpoint.handle_network_change([&](const NetworkPath& n) { return hint.may_keep_path(0, n); });
//
// Immutable once built; touches no shared state.

#include <vector>

#include "platform/quic/path.h"
#include "platform/netmon/local_addresses.h"

namespace corvane::socket {

struct Hint {
  // The regular addresses, then the loopback ones.
  static Hint from(const platform::netmon::LocalAddresses& addresses);

  // Whether a path (remote socket address, local IP) may stay: a relay path always may, a custom
  // transport's or a whole device's (an error, logged) never does; a direct path may when its local
  // IP is unknown or still one of `local_addrs`, and never when there are no local addresses at
  // all. The QUIC layer names IPv4 in the ::ffff: form; such a local IP is the IPv4 address it
  // stands for. The path id is not used.
  bool may_keep_path(platform::quic::PathId path_id, const platform::quic::NetworkPath& path) const;

  std::vector<platform::udp::IpAddress> local_addrs;
};

}  // namespace corvane::socket

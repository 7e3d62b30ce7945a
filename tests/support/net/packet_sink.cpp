/*
 * Gives a namespace default routes into a veth pair and counts with nftables what leaves that way.
 * Attaching builds device, routes and rules; reading later parses the text of that same chain, so
 * both methods must agree on its name.
 */
#include "support/net/packet_sink.h"

#include <sstream>
#include <string>

namespace test_support::net {

using platform::error::Error;
using platform::error::Result;

Result<std::unique_ptr<PacketSink>, Error> PacketSink::attach(const Namespace& ns) {
  auto far = Namespace::create_lone();
  if (!far) return tl::unexpected(far.error());
  const std::string setup =
      "ip link add sink0 type veth peer name sinkp netns " + (*far)->name() +
      " && ip link set sink0 addrgenmode none && ip link set sink0 up"
      " && ip route add default dev sink0 && ip -6 route add default dev sink0"
      " && nft add table inet kstsink"
      " && nft add chain inet kstsink out \"{ type filter hook output priority 0; }\""
      " && nft add rule inet kstsink out oifname sink0 ip daddr != 224.0.0.0/4 counter"
      " && nft add rule inet kstsink out oifname sink0 ip6 daddr != \"{ ff00::/8, fe80::/10 }\" counter";
  // Namespace::sh quotes the whole command in single quotes: only double quotes inside.
  if (auto r = ns.sh(setup); !r) return tl::unexpected(r.error());
  // A veth end has carrier only while its peer is up, so sink0 is not operational before this.
  if (auto r = (*far)->sh("ip link set sinkp up"); !r) return tl::unexpected(r.error());
  return std::unique_ptr<PacketSink>(new PacketSink(ns, std::move(*far)));
}

Result<std::uint64_t, Error> PacketSink::packets() const {
  auto listing = ns_.sh("nft list chain inet kstsink out");
  if (!listing) return tl::unexpected(listing.error());
  std::uint64_t total = 0;
  std::istringstream in(*listing);
  std::string word;
  while (in >> word)
    if (word == "packets") {
      // Each rule prints its own counter, so 3 for IPv4 and 2 for IPv6 add up to 5; a failed
      // extraction leaves 0 and ends the loop.
      std::uint64_t n = 0;
      in >> n;
      total += n;
    }
  return total;
}

}  // namespace test_support::net

#pragma once
// Mapped addresses: IPv6 addresses the socket invents, from the private prefix fd15:70a:510b::/48,
// for destinations that have no socket address of their own. Byte 0-5 are the prefix, bytes 6-7 the
// kind (0 a remote device as a whole, 1 a path through a relay, 3 a custom transport's address;
// 2 is no mapped kind), bytes 8-15 a sequence number within the kind.

#include <array>
#include <cstdint>

#include "platform/udp/udp_socket.h"

namespace corvane::socket {

inline constexpr std::array<std::uint8_t, 6> kMappedAddrPrefix{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};

// What a socket address handed over by the QUIC layer stands for. Classification looks at the IP
// alone (port, flow label and scope id are ignored).
struct ClassifiedAddr {
  enum class Kind {
    Mixed,   // a remote device as a whole (an endpoint-id mapped address)
    Relay,   // a path through a relay server
    Custom,  // an address of a custom transport
    Ip,      // a plain IP address: every IPv4 address, every other IPv6 address, mapped kind 2
  };
  Kind kind;
  platform::udp::Endpoint address;  // unchanged, port included
};

ClassifiedAddr classify_mapped_addr(const platform::udp::Endpoint& address);

}  // namespace corvane::socket

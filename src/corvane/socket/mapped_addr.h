#pragma once
// Mapped addresses: IPv6 addresses the socket invents, from the private prefix fd15:70a:510b::/48,
// for destinations that have no socket address of their own. Byte 0-5 are the prefix, bytes 6-7 the
// kind (0 a remote device as a whole, 1 a path through a relay, 3 a custom transport's address;
// 2 is no mapped kind), bytes 8-15 a sequence number within the kind, big-endian.
//
// Sequence numbers come from three process-wide counters, one per kind, that start at 1 and are
// never reset: no address is issued twice in a process, also not across several sockets. Towards
// the QUIC layer a mapped address is always the socket address [addr]:12345 (flow label and scope id
// 0); reading one back looks at the IP alone.

#include <array>
#include <cstdint>
#include <string>

#include "platform/udp/udp_socket.h"

namespace corvane::socket {

inline constexpr std::array<std::uint8_t, 6> kMappedAddrPrefix{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
// The port of every mapped socket address handed to the QUIC layer.
inline constexpr std::uint16_t kMappedAddrPort = 12345;

namespace detail {
// The next sequence number of mapped kind `kind` (0, 1 or 3). Any thread.
std::uint64_t next_mapped_sequence(std::uint16_t kind) noexcept;
std::array<std::uint8_t, 16> mapped_bytes(std::uint16_t kind, std::uint64_t sequence) noexcept;
}  // namespace detail

// One mapped address of kind `Kind`: a plain 16-byte IPv6 address.
template <std::uint16_t Kind>
class MappedAddr {
 public:
  static constexpr std::uint16_t kKind = Kind;

  // A fresh address: the next sequence number of the kind. Any thread.
  static MappedAddr generate() noexcept { return MappedAddr(detail::mapped_bytes(Kind, detail::next_mapped_sequence(Kind))); }
  // Takes the bytes as they are. Precondition: they carry the prefix and this kind.
  static MappedAddr from_bytes(const std::array<std::uint8_t, 16>& bytes) noexcept { return MappedAddr(bytes); }

  const std::array<std::uint8_t, 16>& bytes() const noexcept { return bytes_; }
  boost::asio::ip::address_v6 ip() const { return boost::asio::ip::address_v6(bytes_); }
  // [addr]:12345, flow label 0, scope id 0.
  platform::udp::Endpoint socket_addr() const { return platform::udp::Endpoint(ip(), kMappedAddrPort); }

  friend bool operator==(const MappedAddr&, const MappedAddr&) = default;
  friend auto operator<=>(const MappedAddr&, const MappedAddr&) = default;

 private:
  explicit MappedAddr(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 16> bytes_;
};

// A remote device as a whole (the "mixed" address a connection to a device is opened under).
using EndpointIdMappedAddr = MappedAddr<0>;
// One path through a relay server to one device.
using RelayMappedAddr = MappedAddr<1>;
// One address of a custom transport.
using CustomMappedAddr = MappedAddr<3>;

// "EndpointIdMappedAddr(fd15:70a:510b::1)" and likewise for the other two kinds.
std::string debug(const EndpointIdMappedAddr& a);
std::string debug(const RelayMappedAddr& a);
std::string debug(const CustomMappedAddr& a);

// Hash of a mapped address, for tables keyed by one.
struct MappedAddrHash {
  template <std::uint16_t K>
  std::size_t operator()(const MappedAddr<K>& a) const noexcept {
    // The sequence number alone tells the addresses of one kind apart.
    std::uint64_t seq = 0;
    for (int i = 8; i < 16; ++i) seq = seq << 8 | a.bytes()[i];
    return std::hash<std::uint64_t>{}(seq);
  }
};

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

  // The typed address. Precondition: `kind` is the matching one.
  EndpointIdMappedAddr mixed() const;
  RelayMappedAddr relay() const;
  CustomMappedAddr custom() const;
};

ClassifiedAddr classify_mapped_addr(const platform::udp::Endpoint& address);

// Whether `ip` is a mapped address of one of the three kinds (it stands for a device, a relay path
// or a custom address, not for a network source).
bool is_mapped_ip(const std::array<std::uint8_t, 16>& ip) noexcept;

}  // namespace corvane::socket

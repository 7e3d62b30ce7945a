#pragma once
// An IPv4 socket address: the external address a port mapping publishes.

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

namespace platform::portmap {

struct SocketAddrV4 {
  boost::asio::ip::address_v4 ip;
  std::uint16_t port = 0;
  bool operator==(const SocketAddrV4&) const = default;
  // "a.b.c.d:port"
  std::string to_string() const { return ip.to_string() + ":" + std::to_string(port); }
};

}  // namespace platform::portmap

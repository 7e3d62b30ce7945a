#pragma once
// `PathAddr`: the address of one path to a remote device: a direct IP socket address, a relay server
// and the device behind it, or a custom transport's address. What a mapped address stands for, where
// a received datagram came from, the key of a remote's known paths.
//
// Equality: same kind and equal parts (an IP socket address with its port and, for IPv6, its scope
// id; a relay by URL text and endpoint id; a custom address by id and bytes).

#include <string>
#include <variant>

#include "corvane/custom_addr.h"
#include "corvane/public_key.h"
#include "corvane/relay_url.h"
#include "platform/udp/udp_socket.h"

namespace corvane::socket::transports {

// A path through relay server `url` to device `endpoint_id`.
struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;
  friend bool operator==(const RelayPath&, const RelayPath&) = default;
};

class PathAddr {
 public:
  using Value = std::variant<platform::udp::Endpoint, RelayPath, CustomAddr>;

  // Ip [::]:0, a placeholder until a real address is written.
  PathAddr() : value_(platform::udp::Endpoint(boost::asio::ip::address_v6(), 0)) {}
  static PathAddr ip(const platform::udp::Endpoint& addr) { return PathAddr(addr); }
  static PathAddr relay(RelayUrl url, EndpointId endpoint_id) { return PathAddr(RelayPath{std::move(url), endpoint_id}); }
  static PathAddr custom(CustomAddr addr) { return PathAddr(std::move(addr)); }

  const Value& value() const noexcept { return value_; }
  const platform::udp::Endpoint* as_ip() const noexcept { return std::get_if<platform::udp::Endpoint>(&value_); }
  const RelayPath* as_relay() const noexcept { return std::get_if<RelayPath>(&value_); }
  const CustomAddr* as_custom() const noexcept { return std::get_if<CustomAddr>(&value_); }

  // "Ip(192.0.2.1:7)", "Relay { url: RelayUrl(\"..\"), endpoint_id: PublicKey(..) }",
  // "Custom(CustomAddr { id: 1, data: [..] })".
  std::string debug() const;

  friend bool operator==(const PathAddr&, const PathAddr&) = default;

 private:
  explicit PathAddr(Value v) : value_(std::move(v)) {}
  Value value_;
};

// "CustomAddr { id: 42, data: [dead] }".
std::string custom_addr_debug(const CustomAddr& addr);

}  // namespace corvane::socket::transports

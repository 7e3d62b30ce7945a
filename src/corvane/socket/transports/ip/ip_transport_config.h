#pragma once
// `IpTransportConfig`: the configuration of one IP transport (one UDP socket) of the socket.
//
// The bind address is the network's address (as stored, not reduced to the network) with the port
// (0: the system picks one); for V6 also flow label 0 and the scope id. The prefix length orders the
// transports of a family (longest first) and, for sending without a source IP, says which
// destinations a transport takes. `is_required`: a failure to bind it fails the socket's bind.
// `is_default`: the family's fallback for destinations no transport of the family takes.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/udp/udp_socket.h"

namespace corvane::socket::transports::ip {

struct Ipv4Net {
  boost::asio::ip::address_v4 addr;
  std::uint8_t prefix_len = 0;  // 0 to 32
  bool contains(const boost::asio::ip::address_v4& a) const;
  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

struct Ipv6Net {
  boost::asio::ip::address_v6 addr;  // without a scope id
  std::uint8_t prefix_len = 0;       // 0 to 128
  bool contains(const boost::asio::ip::address_v6& a) const;
  friend bool operator==(const Ipv6Net&, const Ipv6Net&) = default;
};

class IpTransportConfig {
 public:
  struct V4 {
    Ipv4Net ip_net;
    std::uint16_t port = 0;
    bool is_required = false;
    bool is_default = false;
    friend bool operator==(const V4&, const V4&) = default;
  };
  struct V6 {
    Ipv6Net ip_net;
    std::uint32_t scope_id = 0;
    std::uint16_t port = 0;
    bool is_required = false;
    bool is_default = false;
    friend bool operator==(const V6&, const V6&) = default;
  };

  IpTransportConfig(V4 v) : value_(v) {}  // NOLINT: implicit by design
  IpTransportConfig(V6 v) : value_(v) {}  // NOLINT

  // The endpoint builder's two entries: V4 0.0.0.0/0 port 0, required, not default; V6 ::/0 scope 0
  // port 0, not required, not default.
  static IpTransportConfig default_v4();
  static IpTransportConfig default_v6();

  bool is_ipv4() const noexcept { return std::holds_alternative<V4>(value_); }
  const V4* as_v4() const noexcept { return std::get_if<V4>(&value_); }
  const V6* as_v6() const noexcept { return std::get_if<V6>(&value_); }
  std::uint16_t port() const noexcept;
  std::uint8_t prefix_len() const noexcept;
  bool is_required() const noexcept;
  bool is_default() const noexcept;
  // Whether the configured address is the unspecified one of its family.
  bool is_unspecified() const noexcept;
  // The configured address (IPv6 with the scope id).
  platform::udp::IpAddress ip() const;
  // ip() with the configured port.
  platform::udp::Endpoint bind_addr() const;

  // "V4 { ip_net: 0.0.0.0/0, port: 0, is_required: true, is_default: false }" or with `alternate`
  // one field per line, indented by four blanks, each followed by a comma.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const IpTransportConfig&, const IpTransportConfig&) = default;

 private:
  std::variant<V4, V6> value_;
};

}  // namespace corvane::socket::transports::ip

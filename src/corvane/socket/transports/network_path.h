#pragma once
// `NetworkPath`: the destination of one send on the transports, and the name of one QUIC network
// path to a remote device as the remote state tracks it: a direct IP path (remote socket address and
// optionally the local IP it leaves from), a relay path (relay URL and the remote's endpoint id), or
// a custom-transport path (remote custom address and optionally the local one).
//
// Equality: same kind and every part equal, the local side included (absent equals only absent).
// Dropping the local side gives the path's `PathAddr`, so paths that differ only there share one.

#include <optional>
#include <string>
#include <variant>

#include "corvane/socket/transports/path_addr.h"

namespace corvane::socket::transports {

class NetworkPath {
 public:
  struct Ip {
    platform::udp::Endpoint remote;
    std::optional<platform::udp::IpAddress> local;
    friend bool operator==(const Ip&, const Ip&) = default;
  };
  struct Relay {
    RelayUrl url;
    EndpointId endpoint_id;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct Custom {
    CustomAddr remote;
    std::optional<CustomAddr> local;
    friend bool operator==(const Custom&, const Custom&) = default;
  };
  using Value = std::variant<Ip, Relay, Custom>;

  NetworkPath(Ip v) : value_(std::move(v)) {}          // NOLINT: implicit by design
  NetworkPath(Relay v) : value_(std::move(v)) {}       // NOLINT
  NetworkPath(Custom v) : value_(std::move(v)) {}      // NOLINT

  const Value& value() const noexcept { return value_; }
  const Ip* as_ip() const noexcept { return std::get_if<Ip>(&value_); }
  const Relay* as_relay() const noexcept { return std::get_if<Relay>(&value_); }
  const Custom* as_custom() const noexcept { return std::get_if<Custom>(&value_); }

  PathAddr to_path_addr() const;
  // The path of the same kind and parts, without a local side.
  static NetworkPath from_path_addr(const PathAddr& addr);

  // "Ip(remote)" or "Ip(local->remote)"; "Relay(url, id)" with the id's text form; "Custom(addr)" or
  // "Custom(local->addr)" with the custom addresses' text forms.
  std::string display() const;
  // The variant name and its fields in braces: "Ip { remote: 192.0.2.1:7, local: None }",
  // "Relay { url: RelayUrl(\"..\"), endpoint_id: PublicKey(..) }", "Custom { remote: .., local: .. }".
  std::string debug() const;

  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;

 private:
  Value value_;
};

}  // namespace corvane::socket::transports

/*
 * Converts field by field between the device's socket address and the endpoint type of the UDP
 * layer, and renders the text forms. The text of an endpoint is made by converting it to the
 * device's type first, so it shows just what that conversion keeps.
 */
#include "corvane/socket/addr_conv.h"

namespace corvane::socket {

namespace asio = boost::asio;
namespace udp = platform::udp;

udp::Endpoint to_udp_endpoint(const SocketAddr& addr) {
  if (!addr.is_v6()) {
    asio::ip::address_v4::bytes_type b{};
    // The IPv6 branch passes the same octets whole, as 16 bytes; an IPv4 address occupies the
    // first four.
    std::copy_n(addr.octets().begin(), 4, b.begin());
    return udp::Endpoint(asio::ip::address_v4(b), addr.port());
  }
  return udp::Endpoint(asio::ip::address_v6(addr.octets(), addr.scope_id()), addr.port());
}

SocketAddr from_udp_endpoint(const udp::Endpoint& ep) {
  const auto& ip = ep.address();
  if (ip.is_v4()) return SocketAddr::v4(ip.to_v4().to_bytes(), ep.port());
  const auto v6 = ip.to_v6();
  return SocketAddr::v6(v6.to_bytes(), ep.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

std::string addr_text(const udp::Endpoint& ep) { return from_udp_endpoint(ep).text(); }

std::string ip_text(const udp::IpAddress& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  // Without the scope: the library would print an interface name for a link-local one.
  std::string out = asio::ip::address_v6(v6.to_bytes()).to_string();
  // Scope id 3 on fe80::1 gives "fe80::1%3".
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out;
}

}  // namespace corvane::socket

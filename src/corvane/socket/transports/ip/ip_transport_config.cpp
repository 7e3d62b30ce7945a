/*
 * Answers questions about one IP transport's settings and turns them into the address its socket
 * binds. The getters shared by both families visit the stored variant, while those whose result
 * differs by family branch on it and take a value that is not V4 to be V6. Address tests compare
 * leading bits through one template, so both families follow the same rule.
 */
#include "corvane/socket/transports/ip/ip_transport_config.h"

#include "platform/text/debug_text.h"

namespace corvane::socket::transports::ip {

namespace asio = boost::asio;

namespace {

// Walks the address bytes from the front, spending up to eight prefix bits on each. With 20 bits,
// two bytes are compared whole and the third under mask 0xF0; the rest is ignored. Zero bits match
// anything.
template <std::size_t N>
bool prefix_matches(const std::array<unsigned char, N>& net, const std::array<unsigned char, N>& a, unsigned bits) {
  for (std::size_t i = 0; i < N && bits > 0; ++i) {
    const unsigned take = bits >= 8 ? 8 : bits;
    const unsigned mask = (0xFFu << (8 - take)) & 0xFFu;
    if ((net[i] & mask) != (a[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

bool Ipv4Net::contains(const asio::ip::address_v4& a) const {
  return prefix_matches(addr.to_bytes(), a.to_bytes(), prefix_len > 32 ? 32 : prefix_len);
}

bool Ipv6Net::contains(const asio::ip::address_v6& a) const {
  // Compares the 16 address bytes alone; a scope id plays no part.
  return prefix_matches(addr.to_bytes(), a.to_bytes(), prefix_len > 128 ? 128 : prefix_len);
}

IpTransportConfig IpTransportConfig::default_v4() { return V4{Ipv4Net{asio::ip::address_v4::any(), 0}, 0, true, false}; }
IpTransportConfig IpTransportConfig::default_v6() {
  // The first zero after the network is the scope id, the second the port.
  return V6{Ipv6Net{asio::ip::address_v6::any(), 0}, 0, 0, false, false};
}

std::uint16_t IpTransportConfig::port() const noexcept {
  return std::visit([](const auto& v) { return v.port; }, value_);
}
std::uint8_t IpTransportConfig::prefix_len() const noexcept {
  return std::visit([](const auto& v) { return v.ip_net.prefix_len; }, value_);
}
bool IpTransportConfig::is_required() const noexcept {
  return std::visit([](const auto& v) { return v.is_required; }, value_);
}
bool IpTransportConfig::is_default() const noexcept {
  return std::visit([](const auto& v) { return v.is_default; }, value_);
}
bool IpTransportConfig::is_unspecified() const noexcept {
  return std::visit([](const auto& v) { return v.ip_net.addr.is_unspecified(); }, value_);
}

platform::udp::IpAddress IpTransportConfig::ip() const {
  if (const auto* v4 = as_v4()) return v4->ip_net.addr;
  const auto& v6 = *as_v6();
  // The scope id is kept beside the network, so the address is rebuilt with it.
  return asio::ip::address_v6(v6.ip_net.addr.to_bytes(), v6.scope_id);
}

platform::udp::Endpoint IpTransportConfig::bind_addr() const { return platform::udp::Endpoint(ip(), port()); }

std::string IpTransportConfig::debug(bool alternate) const {
  if (const auto* v4 = as_v4()) {
    return platform::text::DebugStruct("V4", alternate)
        .field("ip_net", v4->ip_net.addr.to_string() + "/" + std::to_string(v4->ip_net.prefix_len))
        .field("port", std::to_string(v4->port))
        .field("is_required", flag(v4->is_required))
        .field("is_default", flag(v4->is_default))
        .finish();
  }
  const auto& v6 = *as_v6();
  return platform::text::DebugStruct("V6", alternate)
      .field("ip_net", asio::ip::address_v6(v6.ip_net.addr.to_bytes()).to_string() + "/" +
                           std::to_string(v6.ip_net.prefix_len))
      .field("scope_id", std::to_string(v6.scope_id))
      .field("port", std::to_string(v6.port))
      .field("is_required", flag(v6.is_required))
      .field("is_default", flag(v6.is_default))
      .finish();
}

}  // namespace corvane::socket::transports::ip

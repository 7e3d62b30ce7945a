/*
 * Converts between a socket address value and its text. Parsing cuts the text at its last colon,
 * reads the port first, then lets a leading bracket choose between IPv6 and IPv4. Both paths end
 * in the v6 or v4 factory, so parsed addresses are filled in the same way as those built from
 * bytes.
 */
#include "corvane/socket_addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace corvane {
namespace {

template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  // Ten digits are enough for the largest 32-bit value, 4294967295; longer text fails even if the
  // extra digits are zeros. A value too big for T, such as 65536 for a port, is caught by
  // from_chars.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  SocketAddr a;
  // The other 12 bytes stay zero, which the defaulted comparisons need, since they compare all 16
  // even for IPv4.
  std::memcpy(a.octets_.data(), octets.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t flow_label,
                          std::uint32_t scope_id) {
  SocketAddr a;
  a.is_v6_ = true;
  a.octets_ = octets;
  a.port_ = port;
  a.flow_label_ = flow_label;
  a.scope_id_ = scope_id;
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // With the port left out, "[::1]" is cut inside the brackets and fails here, because "1]" is not
  // all digits.
  auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    std::uint32_t scope = 0;
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = parse_decimal<std::uint32_t>(host.substr(pct + 1));
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    std::string h(host);
    std::array<std::uint8_t, 16> octets;
    if (inet_pton(AF_INET6, h.c_str(), octets.data()) != 1) return std::nullopt;
    return v6(octets, *port, 0, scope);
  }
  std::string h(host);
  std::array<std::uint8_t, 4> octets;
  if (inet_pton(AF_INET, h.c_str(), octets.data()) != 1) return std::nullopt;
  return v4(octets, *port);
}

std::string SocketAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!is_v6_) {
    inet_ntop(AF_INET, octets_.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port_);
  }
  inet_ntop(AF_INET6, octets_.data(), buf, sizeof buf);
  std::string out = "[";
  out += buf;
  if (scope_id_ != 0) out += "%" + std::to_string(scope_id_);
  out += "]:" + std::to_string(port_);
  return out;
}

}  // namespace corvane

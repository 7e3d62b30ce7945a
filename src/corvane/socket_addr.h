#pragma once
// `SocketAddr`: an IPv4 or IPv6 address with a port (IPv6 also with flow label and scope id).

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

class SocketAddr {
 public:
  static SocketAddr v4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  static SocketAddr v6(std::array<std::uint8_t, 16> octets, std::uint16_t port, std::uint32_t flow_label = 0,
                       std::uint32_t scope_id = 0);

  // Reads "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" (decimal scope). Nothing for other text.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v6() const noexcept { return is_v6_; }
  // For IPv4 only the first 4 bytes are meaningful.
  const std::array<std::uint8_t, 16>& octets() const noexcept { return octets_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t flow_label() const noexcept { return flow_label_; }
  std::uint32_t scope_id() const noexcept { return scope_id_; }

  // "a.b.c.d:port", or "[v6]:port" with the address in RFC 5952 form and "%scope" when the scope id is
  // not zero. The flow label is not written.
  std::string text() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  // IPv4 before IPv6; then the address bytes, the port, the flow label, the scope id.
  friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  bool is_v6_ = false;
  std::array<std::uint8_t, 16> octets_{};
  std::uint16_t port_ = 0;
  std::uint32_t flow_label_ = 0;
  std::uint32_t scope_id_ = 0;
};

}  // namespace corvane

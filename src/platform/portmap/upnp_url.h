#pragma once
// The parts of an "http://host[:port]/path" URL that the UPnP checks need. Internal to the client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::portmap::detail {

struct HttpUrl {
  std::string text;
  std::string host;  // as written (an IPv4 address for a gateway we accept)
  std::uint16_t port = 80;
  std::string path = "/";
};

// None for anything but a plain http URL with a host and, if given, a port of 1 to 65535.
std::optional<HttpUrl> parse_http_url(std::string_view url);

}  // namespace platform::portmap::detail

/*
 * Splits a plain http URL into host, port and path, and returns nothing as soon as one part does
 * not fit.
 */
#include "platform/portmap/upnp_url.h"

#include <charconv>

namespace platform::portmap::detail {

std::optional<HttpUrl> parse_http_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;  // nothing to smuggle into a request
  HttpUrl out;
  out.text = std::string(url);
  std::string_view rest = url.substr(kScheme.size());
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::size_t colon = authority.find(':');
  out.host = std::string(authority.substr(0, colon));
  if (out.host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view p = authority.substr(colon + 1);
    unsigned v = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    // from_chars stops at the first character that is no digit; comparing ptr with the end refuses
    // "80x".
    if (p.empty() || ec != std::errc{} || ptr != p.data() + p.size() || v == 0 || v > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(v);
  }
  if (end != std::string_view::npos) {
    out.path = std::string(rest.substr(end));
    if (out.path[0] != '/') out.path = "/" + out.path;
  }
  return out;
}

}  // namespace platform::portmap::detail

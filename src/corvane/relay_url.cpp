/*
 * Brings URL text to one normalised spelling, so that comparing relay URLs is comparing strings.
 * Boost.URL does the general part; default ports and empty paths are then handled by hand.
 */
#include "corvane/relay_url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace corvane {

platform::error::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return platform::error::unexpected(platform::error::Error(parsed.error().message()));
  boost::urls::url url(*parsed);
  url.normalize();
  std::string scheme(url.scheme());
  bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
  if (special && url.has_port()) {
    auto port = url.port_number();
    if (((scheme == "http" || scheme == "ws") && port == 80) || ((scheme == "https" || scheme == "wss") && port == 443))
      url.remove_port();
  }
  std::string out(url.buffer());
  if (special && url.has_authority() && url.encoded_path().empty()) {
    // The path starts right after the authority: scheme ":" "//" authority.
    std::size_t at = url.scheme().size() + 3 + url.encoded_authority().size();
    out = out.substr(0, at) + "/" + out.substr(at);
  }
  return RelayUrl(std::move(out));
}

}  // namespace corvane

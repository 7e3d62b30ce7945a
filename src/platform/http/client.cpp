/*
 * Carries one request through a whole HTTP/1.1 exchange on a fresh connection. `Client::send`
 * checks the URL, method and headers first, then settles the addresses from an IP literal, a
 * pinned name or the name hook. After that it makes a `Connection`, connects, runs TLS for https,
 * and writes head and body together. The connection then goes to `detail::read_response`, whose
 * `Response` keeps it for reading the body. A step that fails returns its error at once, so each
 * later step can rely on the earlier ones.
 */
#include "platform/http/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "platform/async/timeout.h"
#include "platform/http/connection.h"

namespace platform::http {

namespace asio = async::asio;
using error::unexpected;

namespace {

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The view is built from a plain literal, so the terminating NUL is not in the set and a NUL
  // character is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_tchar(c)) return false;
  }
  return true;
}

// The length 3 is given because the set itself holds a NUL; built from the bare literal, the view
// would end after CR and LF and let NUL through.
bool is_field_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// Changes ASCII letters only, whatever the locale; other bytes of a host name reach the pin lookup
// unchanged.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

HttpError invalid_url(std::string why) { return HttpError(HttpErrorKind::InvalidUrl, "invalid url: " + why); }

}  // namespace

error::Result<boost::urls::url, HttpError> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return unexpected(invalid_url(parsed.error().message()));
  // The parsed view refers into the caller's `text`; the copy owns its characters and may outlive
  // it.
  return boost::urls::url(*parsed);
}

asio::awaitable<error::Result<Response, HttpError>> Client::send(Request request) const {
  async::Clock& clock = config_.clock ? *config_.clock : async::Clock::real();
  std::optional<async::Clock::TimePoint> deadline;
  if (config_.deadline) deadline = async::deadline_after(clock.now(), *config_.deadline);

  const boost::urls::url& url = request.url;
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    co_return unexpected(invalid_url("the scheme is not http or https"));
  }
  const bool https = scheme == boost::urls::scheme::https;
  if (!url.has_authority() || url.encoded_host().empty()) co_return unexpected(invalid_url("no host"));
  if (url.host_type() == boost::urls::host_type::ipvfuture) co_return unexpected(invalid_url("unsupported host"));
  std::uint16_t port = https ? 443 : 80;
  // An authority such as "host:" has a port part without digits; it counts as no port and keeps
  // the default.
  const bool own_port = url.has_port() && !url.port().empty();
  if (own_port) {
    // `port_number()` also gives 0 for a number that does not fit 16 bits, so ":70000" is refused
    // here along with ":0".
    if (url.port_number() == 0) co_return unexpected(invalid_url("bad port"));
    port = url.port_number();
  }
  if (!is_token(request.method)) co_return unexpected(HttpError(HttpErrorKind::InvalidHeader, "the method is no token"));
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) co_return unexpected(HttpError(HttpErrorKind::InvalidHeader, "a header name is no token"));
    // Values are copied into the head as they are, so a CR or LF would end the header line early.
    if (!is_field_value(value)) {
      co_return unexpected(HttpError(HttpErrorKind::InvalidHeader, "the value of header " + name + " holds CR, LF or NUL"));
    }
  }
  if (https && !config_.tls) co_return unexpected(HttpError(HttpErrorKind::NoTlsConfiguration, "no TLS configuration"));

  // Where to connect.
  Addresses addresses;
  std::string server_name;
  if (url.host_type() == boost::urls::host_type::ipv4 || url.host_type() == boost::urls::host_type::ipv6) {
    const auto ip = url.host_address();
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string_view(ip.data(), ip.size()), ec);
    if (ec) co_return unexpected(invalid_url("bad address"));
    addresses.emplace_back(address, port);
    // The identity check gets the address as text without brackets: "[::1]" in the URL becomes
    // "::1".
    server_name = address.to_string();
  } else {
    const std::string host = url.host();
    server_name = host;
    // Only the lookup key is lowered; the hook and the identity check get the host in the case the
    // URL uses.
    if (auto pin = config_.pinned.find(lower(host)); pin != config_.pinned.end()) {
      addresses = pin->second;
    } else if (!config_.resolve) {
      co_return unexpected(HttpError(HttpErrorKind::Resolve, "no name resolver for " + host));
    } else {
      auto lookup = config_.resolve(host);
      error::Result<Addresses, std::shared_ptr<const error::Error>> found;
      if (deadline) {
        // There is no `Connection` yet to enforce the deadline, so the lookup is bounded
        // separately. The outer result `r` tells whether time ran out, the inner one whether the
        // hook found addresses.
        auto bounded = async::timeout_at(clock, *deadline, std::move(lookup));
        auto r = co_await std::move(bounded);
        if (!r) co_return unexpected(HttpError(HttpErrorKind::Timeout, "the request's deadline passed"));
        found = std::move(*r);
      } else {
        found = co_await std::move(lookup);
      }
      if (!found) {
        HttpError e(HttpErrorKind::Resolve, "resolving " + host + " failed");
        if (found.error()) e.set_shared_cause(found.error());
        co_return unexpected(std::move(e));
      }
      addresses = std::move(*found);
    }
  }

  auto ex = co_await asio::this_coro::executor;
  // The deadline is the same point in time that bounded the lookup, so time spent resolving is not
  // granted again.
  std::shared_ptr<Connection> conn = Connection::make(ex, clock, deadline);
  auto connecting = conn->connect(std::move(addresses), port);
  if (auto ok = co_await std::move(connecting); !ok) co_return unexpected(std::move(ok.error()));
  if (https) {
    auto handshake = conn->handshake(config_.tls, server_name);
    if (auto ok = co_await std::move(handshake); !ok) co_return unexpected(std::move(ok.error()));
  }

  std::string head = request.method + " ";
  const std::string_view path = url.encoded_path();
  // A request target must start with "/", so a URL with no path but the query "a=1" is sent as
  // "/?a=1".
  if (path.empty() || path.front() != '/') head += "/";
  head += path;
  if (url.has_query()) {
    head += "?";
    head += url.encoded_query();
  }
  head += " HTTP/1.1\r\nHost: ";
  head += url.encoded_host();
  // The comparison is with the default of the URL's own scheme: port 80 is left out for http but
  // written for https.
  if (own_port && port != (https ? 443 : 80)) head += ":" + std::to_string(port);
  head += "\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  // A body that is present but empty still sends "Content-Length: 0"; only an absent one leaves
  // the header out.
  if (request.body) head += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  head += "\r\n";
  if (request.body) head += *request.body;
  auto writing = conn->write_all(std::move(head));
  if (auto ok = co_await std::move(writing); !ok) co_return unexpected(std::move(ok.error()));

  // The answer to HEAD may announce a length with no body following, which the parser cannot tell
  // by itself.
  auto reading = detail::read_response(conn, clock, request.method == "HEAD");
  co_return co_await std::move(reading);
}

}  // namespace platform::http

#pragma once
// `Client`: the asynchronous HTTP/1.1 client of the network probes, the record relays and DNS over
// HTTPS. Every request opens a connection of its own and closes it with its response; there is no
// pool, no keep-alive, no proxy, no HTTP/2, no chunked request body and no redirect (a 3xx is an
// answer like any other). None of our callers needs any of them.
//
// What a request sends: "METHOD TARGET HTTP/1.1", `Host` as the URL writes the host (with the port
// when the URL names one other than its scheme's default), the caller's headers in order, and
// `Content-Length` when there is a body; nothing else of the client's own.
//
// How it connects: an IP literal host as it stands; a host name pinned in the configuration (looked up
// in lower case) to its pinned addresses, without asking the hook; any other name through the name
// hook. The addresses are tried in order, one at a time, at the URL's port (default 80 or 443);
// TCP_NODELAY is set. An https URL then runs TLS with the configuration's context and the server
// identity check of tls_identity.h for the URL's host.
//
// The optional deadline is fixed when `send` starts, on the configuration's clock, and bounds
// resolving, connecting, TLS, the head and the reading of the body together.
//
// Nothing here logs; error texts hold no header value and no body bytes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/http/http_error.h"
#include "platform/http/response.h"

namespace boost::asio::ssl {
class context;
}

namespace platform::http {

using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;

// The name hook: a host name in; its addresses (their ports are ignored) or the reason there are none
// out. Shared errors keep their own type for the caller that inspects the cause.
using NameHook = std::function<async::asio::awaitable<error::Result<Addresses, std::shared_ptr<const error::Error>>>(
    std::string host)>;

// The most a response head may hold (Beast's own default is 8 KiB).
inline constexpr std::size_t kHeadLimit = 16 * 1024;

struct ClientConfig {
  // The TLS client context, shared and never changed after it is made; none: https URLs fail with
  // NoTlsConfiguration before anything is resolved or sent.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Asked for host names that are not pinned; none: such a name fails with Resolve.
  NameHook resolve;
  // Host names (lower case) and the addresses they stand for.
  std::map<std::string, Addresses> pinned;
  // Bounds each request from start to the end of its body; none: no bound.
  std::optional<async::Clock::Duration> deadline;
  // The clock of the deadline and of `Response::head_at`; null: the real clock. Must outlive the client
  // and its responses.
  async::Clock* clock = nullptr;
};

struct Request {
  std::string method = "GET";
  boost::urls::url url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::optional<std::string> body;                           // sent with Content-Length
};

// `text` as a URL with a scheme (a fragment is allowed and never sent). Errors: InvalidUrl.
error::Result<boost::urls::url, HttpError> parse_url(std::string_view text);

class Client {
 public:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}

  // Sends `request` and reads the response head. Resumes on the caller's executor; the response's
  // reads run there too. Cancelling it closes the connection. Errors, in the order they are checked:
  // InvalidUrl (not http or https, or no host), InvalidHeader (method or name not a token, value with
  // CR, LF or NUL; nothing is sent), NoTlsConfiguration, Resolve (the hook's error as cause),
  // ConnectFailure, Tls, Io (sending, or the connection ended before the head), HeadTooLarge,
  // BadResponse, Timeout (the deadline passed at any step).
  async::asio::awaitable<error::Result<Response, HttpError>> send(Request request) const;

  const ClientConfig& config() const noexcept { return config_; }

 private:
  ClientConfig config_;
};

}  // namespace platform::http

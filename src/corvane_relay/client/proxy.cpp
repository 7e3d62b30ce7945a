/*
 * Reaches the relay by connecting to an HTTP proxy and asking it to open a tunnel. One coroutine
 * builds a single byte layer step by step: the TCP socket to the proxy, TLS around it for a scheme
 * other than "http", then the CONNECT exchange over whichever results. Each step takes ownership
 * of the layer before it, so an early return drops whatever was opened. On success the caller gets
 * that layer back behind a prefix holding the bytes read past the proxy's answer, and can treat it
 * like a direct connection.
 */
#include "corvane_relay/client/proxy.h"

#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "corvane_relay/client/dial.h"
#include "corvane_relay/client/relay_client.h"
#include "platform/encoding/base64.h"
#include "platform/http/tls_identity.h"
#include "platform/log/log.h"

namespace corvane_relay::client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using platform::error::Result;
using platform::error::unexpected;
constexpr const char* kProxyTarget = "corvane_relay::client::tls";
// as_tuple makes an awaited operation return its error code instead of throwing, so the failures
// below become DialError values.
constexpr auto kProxyTuple = asio::as_tuple(asio::use_awaitable);

// No value for any other scheme; relay_dial_proxy then reports InvalidTargetPort unless the relay
// URL names a port.
std::optional<std::uint16_t> proxy_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// The request in debug form, the credentials hidden.
std::string request_debug(const http::request<http::empty_body>& req) {
  std::string out = "Request { method: " + std::string(req.method_string()) + ", uri: " + std::string(req.target()) +
                    ", version: HTTP/1.1, headers: {";
  bool first = true;
  for (const auto& f : req) {
    out += first ? "" : ", ";
    first = false;
    out += "\"" + std::string(f.name_string()) + "\": ";
    // Matched by field id, so the base64 credentials are replaced before the text reaches the
    // DEBUG line.
    if (f.name() == http::field::proxy_authorization) {
      out += "Sensitive";
    } else {
      out += "\"" + std::string(f.value()) + "\"";
    }
  }
  return out + "} }";
}

// Keeps the message text alone: every code becomes kind Other, so callers cannot branch on the
// original error value.
platform::error::IoError proxy_io_error(const boost::system::error_code& ec) {
  return platform::error::IoError(platform::error::IoKind::Other, ec.message());
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<ByteLayer>, DialError>> relay_dial_proxy(
    boost::urls::url relay_url, boost::urls::url proxy_url, std::shared_ptr<const tls::RelayTlsClientConfig> tls,
    corvane_dns::dns::DnsResolver resolver, bool prefer_ipv6, platform::async::Clock& clock) {
  const std::string shown_proxy = redacted_url(proxy_url);
  KESTRUNE_DEBUG(kProxyTarget, "dial url via proxy", {"self.url", redacted_url(relay_url)}, {"proxy_url", shown_proxy});

  auto dial = relay_dial_tcp(resolver, proxy_url, prefer_ipv6, clock);
  auto tcp = co_await std::move(dial);
  if (!tcp) {
    // Renamed so that the caller can tell a bad port in the proxy URL from one in the relay URL,
    // which is reported further down.
    if (tcp.error().kind() == DialErrorKind::InvalidTargetPort) co_return unexpected(DialError::proxy_invalid_target_port());
    co_return unexpected(std::move(tcp.error()));
  }
  std::unique_ptr<ByteLayer> proxy = make_tcp_layer(std::move(*tcp));

  if (proxy_url.scheme() != "http") {
    if (!proxy_url.has_authority() || proxy_url.encoded_host().empty()) {
      co_return unexpected(DialError::proxy_invalid_url(shown_proxy));
    }
    auto name = tls_server_name(proxy_url);
    if (!name) co_return unexpected(DialError::proxy_invalid_tls_servername(std::string(proxy_url.encoded_host())));
    auto session = std::make_unique<TlsOverLayer>(ErasedStream(std::move(proxy)), *tls->tcp);
    // The expected identity has to be on the session before the handshake, because the server name
    // is sent in the first handshake message.
    if (auto named = platform::http::expect_server_identity(session->native_handle(), *name); !named) {
      co_return unexpected(DialError::proxy_invalid_tls_servername(std::string(proxy_url.encoded_host())));
    }
    auto hs = session->async_handshake(asio::ssl::stream_base::client, kProxyTuple);
    auto [ec] = co_await std::move(hs);
    if (ec) co_return unexpected(DialError::io(proxy_io_error(ec)));
    // The session was built on a reference to this TLS context, so the shared pointer is handed
    // over together with it.
    proxy = make_tls_layer(std::move(session), tls->tcp);
  }

  // Checked after the proxy is connected, so a relay URL without a host still costs a dial and,
  // for a TLS proxy, a handshake.
  if (!relay_url.has_authority() || relay_url.encoded_host().empty()) {
    co_return unexpected(DialError::invalid_url(redacted_url(relay_url)));
  }
  const std::string host(relay_url.encoded_host());
  std::optional<std::uint16_t> port;
  if (relay_url.has_port()) port = relay_url.port_number();
  else port = proxy_default_port(relay_url.scheme());
  if (!port) co_return unexpected(DialError::invalid_target_port());

  // 11 is Beast's way of writing HTTP/1.1.
  http::request<http::empty_body> req{http::verb::connect, host + ":" + std::to_string(*port), 11};
  req.insert(http::field::host, host);
  req.insert(http::field::proxy_connection, "Keep-Alive");
  // A password without a user name sends no credentials. User "user" with password "pw" becomes
  // "user:pw", sent as "Basic dXNlcjpwdw==".
  if (!proxy_url.encoded_user().empty()) {
    const std::string user(proxy_url.encoded_user());
    KESTRUNE_DEBUG(kProxyTarget, "setting proxy-authorization: username=" + user);
    const std::string credentials = user + ":" + std::string(proxy_url.encoded_password());
    const auto* p = reinterpret_cast<const std::uint8_t*>(credentials.data());
    req.insert(http::field::proxy_authorization,
               "Basic " + platform::encoding::base64_encode(std::span<const std::uint8_t>(p, credentials.size())));
  }
  KESTRUNE_DEBUG(kProxyTarget, "Sending proxy request: " + request_debug(req));

  // The stream owns the layer through the exchange; release() takes it back out at the end.
  ErasedStream stream(std::move(proxy));
  auto write = http::async_write(stream, req, kProxyTuple);
  auto [wec, wn] = co_await std::move(write);
  (void)wn;
  if (wec) co_return unexpected(DialError::proxy_connect(platform::error::Error(wec.message())));

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the answer to a CONNECT has no body: what follows its head is the tunnel's
  auto read = http::async_read_header(stream, buffer, parser, kProxyTuple);
  auto [rec, rn] = co_await std::move(read);
  (void)rn;
  if (rec) co_return unexpected(DialError::proxy_connect(platform::error::Error(rec.message())));
  // Redirects and authentication demands are not followed up: a 407 ends the attempt, with 407 in
  // the error.
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) co_return unexpected(DialError::proxy_connect_invalid_status(status));

  // A read may return more than the answer head, and the parser consumes just the head. If 60
  // bytes arrive and the head takes 39, the other 21 already belong to the tunnel; dropping them
  // would corrupt the stream for the TLS or websocket layer above. Usually nothing is left and the
  // vector is empty.
  const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
  std::vector<std::uint8_t> leftover(data, data + buffer.size());
  co_return make_prefix_layer(std::move(stream).release(), std::move(leftover));
}

}  // namespace corvane_relay::client

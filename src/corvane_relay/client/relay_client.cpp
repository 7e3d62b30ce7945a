/*
 * Turns relay settings into an authenticated relay connection in one coroutine. The relay URL is
 * first rewritten to its websocket form, which decides the dial target, the use of TLS, the Host
 * header and the request target. A byte layer then grows from a TCP socket or proxy tunnel,
 * through optional TLS, into a websocket stream that the relay handshake takes over. The order
 * matters: the client authentication header is derived from the finished TLS session, so it cannot
 * be prepared before that handshake. Each failure returns at once as a RelayClientConnectError,
 * and the locals release what was opened.
 */
#include "corvane_relay/client/relay_client.h"

#include <cctype>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>

#include "corvane_relay/client/dial.h"
#include "corvane_relay/client/proxy.h"
#include "corvane_relay/client/relay_stream.h"
#include "corvane_relay/client/tls_key_export.h"
#include "corvane_relay/protos/beast_websocket.h"
#include "corvane_relay/protos/relay_protocol_version.h"
#include "platform/http/tls_identity.h"
#include "platform/log/log.h"

namespace corvane_relay::client {

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using platform::error::Result;
using platform::error::unexpected;
using Tcp = asio::ip::tcp;

constexpr const char* kRelayClientTarget = "corvane_relay::client";
constexpr const char* kTlsTarget = "corvane_relay::client::tls";
// Errors come back as values rather than exceptions, so each step below can map its own failure to
// a distinct error kind.
constexpr auto kClientTuple = asio::as_tuple(asio::use_awaitable);

std::optional<std::uint16_t> special_scheme_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// A header value as HTTP takes it: no control character but tab, no DEL.
bool is_header_value(std::string_view v) {
  // The unsigned type matters: bytes from 0x80 up pass here, whereas as a signed char they could
  // be negative and fail the test against 0x20.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Visible ASCII and tab only.
bool is_visible_text(std::string_view v) {
  // Stricter than is_header_value: bytes above 0x7e are refused too, so text from the relay is
  // plain ASCII before it is parsed or put in an error.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c > 0x7e) return false;
  return true;
}

// The brackets keep an IPv6 address apart from its port, as in "[::1]:443".
std::string endpoint_text(const Tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

platform::error::IoError client_io_error(const boost::system::error_code& ec) {
  return platform::error::IoError(platform::error::IoKind::Other, ec.message());
}

// The upgrade request's head in the order and case the relay expects (see relay_client.h).
void decorate(websocket::request_type& req, const std::optional<std::string>& bearer,
              const std::optional<std::string>& client_auth) {
  // Copied out first, because erasing the fields would invalidate views into them. The key must go
  // back unchanged: Beast checks the relay's accept value against the one it generated.
  const std::string host(req[http::field::host]);
  const std::string key(req[http::field::sec_websocket_key]);
  // Fields are written in insertion order, so removing and inserting them again fixes the order.
  // User-Agent is removed and not put back.
  for (auto f : {http::field::host, http::field::upgrade, http::field::connection, http::field::sec_websocket_key,
                 http::field::sec_websocket_version, http::field::user_agent})
    req.erase(f);
  req.insert(http::field::host, host);
  req.insert(http::field::upgrade, "websocket");
  req.insert(http::field::connection, "Upgrade");
  req.insert(http::field::sec_websocket_key, key);
  req.insert(http::field::sec_websocket_version, "13");
  // Inserted by text instead of field id, which keeps the lower-case spelling on the wire.
  req.insert("sec-websocket-protocol", protos::relay_protocol_version_header_value());
  if (bearer) req.insert("authorization", *bearer);
  if (client_auth) req.insert(protos::kClientAuthHeader, *client_auth);
}

}  // namespace

bool is_special_scheme(std::string_view s) noexcept {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

Result<boost::urls::url, RelayClientConnectError> relay_websocket_url(const corvane::RelayUrl& relay) {
  auto parsed = boost::urls::parse_uri(relay.text());
  if (!parsed) return unexpected(RelayClientConnectError::invalid_websocket_url(relay.text()));
  boost::urls::url url(*parsed);
  url.set_path("/relay");
  const std::string scheme(url.scheme());
  // Every scheme but http and ws maps to wss here, even ones that the next test refuses.
  const std::string to = scheme == "http" || scheme == "ws" ? "ws" : "wss";
  // The URL standard changes a scheme only between special ones, and not a file URL without a host.
  if (!is_special_scheme(scheme) || (scheme == "file" && url.encoded_host().empty())) {
    // The path is already replaced at this point, so the error shows "/relay" and not the path
    // that was configured.
    return unexpected(RelayClientConnectError::invalid_websocket_url(std::string(url.buffer())));
  }
  url.set_scheme(to);
  // Compared with the new scheme's default, so 80 is dropped for ws but kept for wss. A dropped
  // port also stays out of the Host header, which relay_client_connect builds from this URL.
  if (url.has_port() && special_scheme_port(to) == url.port_number()) url.remove_port();
  return url;
}

// Tries the host as a bracketed IPv6 literal, then as IPv4, then as a DNS name. Literals come back
// in normalised text, so "[0:0:0:0:0:0:0:1]" gives "::1"; a DNS name comes back as written.
std::optional<std::string> tls_server_name(const boost::urls::url_view_base& url) {
  if (!url.has_authority()) return std::nullopt;
  std::string host(url.encoded_host());
  if (host.empty()) return std::nullopt;
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
    boost::system::error_code ec;
    const auto a = asio::ip::make_address_v6(literal, ec);
    // Brackets can hold nothing but an IPv6 address, so there is no falling through to the DNS
    // rules.
    if (ec) return std::nullopt;
    return a.to_string();
  }
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(literal, ec);
  if (!ec) return v4.to_string();
  std::string_view name = host;
  // The dot is left out of the checks alone; the returned host keeps it. A host of just "."
  // becomes empty and is refused.
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return std::nullopt;
  std::size_t start = 0;
  // The bound includes name.size() so that an empty last label is seen. For "a.." one dot is
  // stripped, leaving "a."; after label "a" start is 2, equal to the size, and the empty label
  // there is refused. For "a.b" start ends at 4, past the size of 3.
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const auto label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return std::nullopt;
    // The unsigned type is required, as isalnum is undefined for negative values. A
    // percent-encoded host fails here on its "%".
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-' && c != '_') return std::nullopt;
    start = end + 1;
  }
  return host;
}

std::string redacted_url(const boost::urls::url_view_base& url) {
  // An empty but present password, as in "user:@host", is masked as well, so the display does not
  // reveal that it is empty.
  if (!url.has_password()) return std::string(url.buffer());
  boost::urls::url copy(url);
  copy.set_encoded_password("****");
  return std::string(copy.buffer());
}

// The settings are taken by value and live in the coroutine frame across suspensions. The clock is
// held by reference, so it must outlive the attempt.
asio::awaitable<Result<RelayClient, RelayClientConnectError>> relay_client_connect(RelayDialSettings settings,
                                                                                      platform::async::Clock& clock) {
  using Error = RelayClientConnectError;
  auto ws_url = relay_websocket_url(settings.url);
  if (!ws_url) co_return unexpected(std::move(ws_url.error()));
  KESTRUNE_DEBUG(kRelayClientTarget, "Dialing relay by websocket", {"dial_url", std::string(ws_url->buffer())});

  const auto tls = settings.tls_config;
  // Required even for a ws URL that will not use TLS.
  if (!tls || !tls->tcp) co_return unexpected(Error::missing_crypto_provider());

  // Calling an empty std::function would throw, hence the test.
  const bool prefer_ipv6 = settings.prefer_ipv6 ? settings.prefer_ipv6() : false;
  std::unique_ptr<ByteLayer> layer;
  if (settings.proxy_url) {
    auto relay_url = boost::urls::parse_uri(settings.url.text());
    // The dereference relies on relay_websocket_url having parsed the same text successfully
    // above. The proxy dial gets the relay URL itself, not the websocket form.
    auto op = relay_dial_proxy(boost::urls::url(*relay_url), *settings.proxy_url, tls, settings.resolver, prefer_ipv6,
                               clock);
    auto tunnel = co_await std::move(op);
    if (!tunnel) co_return unexpected(Error::dial(std::move(tunnel.error())));
    layer = std::move(*tunnel);
  } else {
    auto op = relay_dial_tcp(settings.resolver, *ws_url, prefer_ipv6, clock);
    auto tcp = co_await std::move(op);
    if (!tcp) co_return unexpected(Error::dial(std::move(tcp.error())));
    layer = make_tcp_layer(std::move(*tcp));
  }

  // tcp() reaches the socket at the bottom of the layer, whatever is stacked on it. A missing
  // local address ends the attempt, while a missing remote one merely changes the log line.
  boost::system::error_code ec;
  const auto local = layer->tcp().local_endpoint(ec);
  if (ec) co_return unexpected(Error::no_local_addr());
  {
    boost::system::error_code rec;
    const auto remote = layer->tcp().remote_endpoint(rec);
    KESTRUNE_DEBUG(kTlsTarget, "TCP stream connected", {"server_addr", rec ? rec.message() : endpoint_text(remote)},
                   {"local_addr", endpoint_text(local)});
  }

  // Stays null for ws. Otherwise it points into the session, which is heap-allocated and moves
  // into the layer by pointer, so the address remains valid as long as that layer lives.
  SSL* relay_tls = nullptr;
  if (ws_url->scheme() == "ws") {
    KESTRUNE_TRACE(kTlsTarget, "Starting handshake");
  } else {
    KESTRUNE_TRACE(kTlsTarget, "Starting TLS handshake");
    auto name = tls_server_name(*ws_url);
    if (!name) co_return unexpected(Error::invalid_tls_servername());
    // The layer may already be a tunnel through a TLS proxy, in which case this session runs
    // inside the proxy's.
    auto session = std::make_unique<TlsOverLayer>(ErasedStream(std::move(layer)), *tls->tcp);
    if (auto named = platform::http::expect_server_identity(session->native_handle(), *name); !named) {
      co_return unexpected(Error::invalid_tls_servername());
    }
    auto hs = session->async_handshake(asio::ssl::stream_base::client, kClientTuple);
    auto [hec] = co_await std::move(hs);
    if (hec) co_return unexpected(Error::tls(client_io_error(hec)));
    KESTRUNE_TRACE(kTlsTarget, "tls_connector connect success");
    // Read before the move below, which leaves session null.
    relay_tls = session->native_handle();
    layer = make_tls_layer(std::move(session), tls->tcp);
  }
  const auto local_addr = layer->tcp().local_endpoint(ec);
  if (ec) co_return unexpected(Error::no_local_addr());
  RelayStream stream(std::move(layer), relay_tls);

  // The request target: origin form of the websocket URL, which the HTTP layer must take as it is.
  std::string target(ws_url->encoded_path());
  if (ws_url->has_query()) target += "?" + std::string(ws_url->encoded_query());
  // A space or control character would break the request line, so it is refused before anything is
  // written.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) co_return unexpected(Error::invalid_relay_url(std::string(ws_url->buffer())));
  std::string host(ws_url->encoded_host());
  if (ws_url->has_port()) host += ":" + std::string(ws_url->port());

  std::optional<std::string> bearer;
  if (settings.auth_token) {
    bearer = "Bearer " + *settings.auth_token;
    // A line break in the token would otherwise end the header early and start another one.
    if (!is_header_value(*bearer)) co_return unexpected(Error::invalid_auth_token());
  }
  std::optional<std::string> client_auth;
  // Has to come after the TLS handshake, which creates the keying material, and before the stream
  // is moved into the websocket. With no value the header is left out and the attempt goes on.
  if (auto auth = client_auth_from_tls_export(settings.secret_key, stream.exporter())) {
    KESTRUNE_DEBUG(kRelayClientTarget, "Using TLS key export for relay client authentication");
    client_auth = auth->into_header_value();
  }

  using Ws = websocket::stream<RelayStream>;
  // Shared because RelayConn::create is given the same websocket; beast_ws stays valid while this
  // pointer is held.
  auto ws = std::make_shared<protos::BeastWebsocket<RelayStream>>(Ws(std::move(stream)));
  auto& beast_ws = ws->stream();
  // Beast stores the decorator and runs it when it builds the request, so the header values are
  // captured by copy.
  beast_ws.set_option(websocket::stream_base::decorator(
      [bearer, client_auth](websocket::request_type& req) { decorate(req, bearer, client_auth); }));
  websocket::response_type res;
  auto upgrade = beast_ws.async_handshake(res, host, target, kClientTuple);
  auto [uec] = co_await std::move(upgrade);
  if (uec) {
    // The relay's status says more than Beast's generic refusal: a 403 reads "HTTP error: 403
    // Forbidden". A failure with status 101, such as a wrong accept key, falls to Beast's own
    // message.
    const unsigned status = res.result_int();
    if (status != 0 && status != 101) {
      co_return unexpected(Error::websocket(protos::WebsocketError("HTTP error: " + http_status_text(status))));
    }
    co_return unexpected(Error::websocket(protos::WebsocketError(uec.message())));
  }

  // Beast does not compare the chosen subprotocol with those offered, so the check is made here.
  const auto it = res.find("sec-websocket-protocol");
  if (it == res.end()) co_return unexpected(Error::bad_version_header(std::nullopt));
  const std::string named(it->value());
  if (!is_visible_text(named)) co_return unexpected(Error::bad_version_header(std::nullopt));
  const auto version = protos::parse_relay_protocol_version(named);
  if (!version) co_return unexpected(Error::bad_version_header(named));

  // The agreed version is settled first because the relay handshake takes it as an argument. Until
  // this succeeds the websocket is open but no RelayClient exists.
  auto create = RelayConn::create(ws, settings.key_cache, settings.secret_key, *version);
  auto conn = co_await std::move(create);
  if (!conn) co_return unexpected(Error::handshake(std::move(conn.error())));
  KESTRUNE_TRACE(kRelayClientTarget, "connect done");
  co_return RelayClient{std::move(*conn), local_addr};
}

}  // namespace corvane_relay::client

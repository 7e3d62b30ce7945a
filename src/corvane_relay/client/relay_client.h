#pragma once
// `relay_client_connect`: one attempt to connect and authenticate a relay client.
//
// In order: the websocket URL (the relay URL with the path "/relay", query and fragment kept; scheme
// "ws" for http and ws, else "wss", by the URL standard's scheme-change rule); the TLS configuration
// (none: MissingCryptoProvider, before anything else is asked); the dial, straight (`relay_dial_tcp`
// on the websocket URL) or through the proxy (`relay_dial_proxy`); TLS unless the scheme is ws, with
// the host as server name (SNI for a DNS name, none for an IP literal); the HTTP/1.1 upgrade; the
// version the relay answered; the handshake (`RelayConn::create`).
//
// The upgrade request head is exactly: "GET /relay[?query] HTTP/1.1", Host (with ":port" when the URL
// names one), "Upgrade: websocket", "Connection: Upgrade", Sec-WebSocket-Key, "Sec-WebSocket-Version:
// 13", then in lower case "sec-websocket-protocol: corvane-relay-v2, corvane-relay-v1", "authorization:
// Bearer TOKEN" (with a token) and "x-corvane-relay-client-auth-v1: ..." (over TLS, when the session
// exports keying material), and an empty line. The token is checked as a header value (no control
// character but tab) before the request is sent.
//
// Errors (RelayClientConnectError): InvalidWebsocketUrl, MissingCryptoProvider, Dial (the DialError),
// NoLocalAddr, InvalidTlsServername, Tls, InvalidRelayUrl, InvalidAuthToken, Websocket (a status other
// than 101, named in the source; a wrong accept key; any I/O failure), BadVersionHeader (missing or not
// printable ASCII: no value; else the text unless it is exactly one known version), Handshake.
// UnexpectedUpgradeStatus and Upgrade are never raised.
//
// No time limit and no retry: the caller bounds the attempt. Dropping (cancelling) it at any step
// closes every socket and TLS session it opened; the settings are only read. TLS sessions are never
// resumed (the configuration keeps no session cache). Resumes on the caller's executor. Log targets
// corvane_relay::client, corvane_relay::client::tls and (the handshake) corvane_relay::client::conn.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "corvane/relay_url.h"
#include "corvane/secret_key.h"
#include "corvane_dns/dns/dns_resolver.h"
#include "corvane_relay/client/dial_error.h"
#include "corvane_relay/client/relay_conn.h"
#include "corvane_relay/key_cache.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/async/clock.h"
#include "platform/error/error.h"

namespace corvane_relay::client {

// What one relay connection is made from. Read-only to the connect; copies share the resolver, the
// key cache and the TLS configuration.
struct RelayDialSettings {
  corvane::RelayUrl url;
  corvane::SecretKey secret_key;
  // None: no crypto provider, every connect fails with MissingCryptoProvider.
  std::shared_ptr<const tls::RelayTlsClientConfig> tls_config;
  corvane_dns::dns::DnsResolver resolver;
  // Every connection goes through this HTTP proxy when set ("http" or TLS to the proxy otherwise).
  std::optional<boost::urls::url> proxy_url;
  std::optional<std::string> auth_token;
  // Asked once per attempt; none answers false.
  std::function<bool()> prefer_ipv6;
  KeyCache key_cache;
};

struct RelayClient {
  RelayConn conn;
  // The TCP socket's local address (the socket to the proxy when tunnelling).
  boost::asio::ip::tcp::endpoint local_addr;
};

// The URL standard's special schemes.
bool is_special_scheme(std::string_view scheme) noexcept;
// The websocket URL of a relay URL; InvalidWebsocketUrl when the scheme may not change.
platform::error::Result<boost::urls::url, RelayClientConnectError> relay_websocket_url(const corvane::RelayUrl& url);

// The TLS server name of `url`'s host: a DNS name (at most 253 characters, labels of 1 to 63 letters,
// digits, '-' or '_', no label starting or ending with '-'; one trailing dot allowed) or an IP literal
// (an IPv6 one without its brackets); none otherwise or without a host.
std::optional<std::string> tls_server_name(const boost::urls::url_view_base& url);

// A URL for display: the password, when there is one, written as "****".
std::string redacted_url(const boost::urls::url_view_base& url);

boost::asio::awaitable<platform::error::Result<RelayClient, RelayClientConnectError>> relay_client_connect(
    RelayDialSettings settings, platform::async::Clock& clock = platform::async::Clock::real());

}  // namespace corvane_relay::client

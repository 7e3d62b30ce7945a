#pragma once
// `DialError`: why a TCP dial (or the proxy path of a relay connect) gave no stream, and
// `RelayClientConnectError`: why one attempt to connect a relay client failed.
//
// DialError kinds and messages: InvalidTargetPort "Invalid target port"; Dns "DialError::Dns", Timeout
// "DialError::Timeout" and Io "DialError::Io" (transparent: their source says why); InvalidUrl
// "Invalid URL: {url}"; ProxyConnectInvalidStatus "Failed proxy connection: {status}"; ProxyInvalidUrl
// "Invalid Proxy URL {proxy_url}"; ProxyConnect "failed to establish proxy connection";
// ProxyInvalidTlsServername "Invalid proxy TLS servername: {proxy_hostname}"; ProxyInvalidTargetPort
// "Invalid proxy target port". The dial itself raises only the first four.
//
// RelayClientConnectError texts: see relay_client_connect_error's factories; the variants that only
// wrap a cause are named "ConnectError::<Variant>" and are transparent.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane_dns/dns/dns_query_error.h"
#include "platform/async/timeout.h"
#include "platform/error/io_error.h"
#include "platform/error/stack_error.h"

namespace corvane_relay::client {

// "<code> <reason phrase>", or "<code> <unknown status code>" for a code without a standard phrase.
std::string http_status_text(unsigned code);

enum class DialErrorKind : std::uint8_t {
  InvalidTargetPort,
  Dns,
  Timeout,
  Io,
  InvalidUrl,
  ProxyConnectInvalidStatus,
  ProxyInvalidUrl,
  ProxyConnect,
  ProxyInvalidTlsServername,
  ProxyInvalidTargetPort,
};

class DialError : public platform::error::KindedStackError<DialErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static DialError invalid_target_port(Where where = Where::current());
  static DialError dns(corvane_dns::dns::DnsQueryError source, Where where = Where::current());
  static DialError timeout(platform::async::Elapsed source, Where where = Where::current());
  static DialError io(platform::error::IoError source, Where where = Where::current());
  static DialError invalid_url(std::string url, Where where = Where::current());
  static DialError proxy_connect_invalid_status(std::uint16_t status, Where where = Where::current());
  static DialError proxy_invalid_url(std::string proxy_url, Where where = Where::current());
  // `source`: the proxy connection's error.
  static DialError proxy_connect(platform::error::Error source, Where where = Where::current());
  static DialError proxy_invalid_tls_servername(std::string proxy_hostname, Where where = Where::current());
  static DialError proxy_invalid_target_port(Where where = Where::current());

 private:
  DialError(DialErrorKind kind, std::string message, Where where);
};

enum class RelayClientConnectErrorKind : std::uint8_t {
  InvalidWebsocketUrl,
  InvalidRelayUrl,
  Websocket,
  BadVersionHeader,
  InvalidAuthToken,
  Handshake,
  Dial,
  UnexpectedUpgradeStatus,
  Upgrade,
  InvalidTlsServername,
  NoLocalAddr,
  Tls,
  MissingCryptoProvider,
};

class RelayClientConnectError : public platform::error::KindedStackError<RelayClientConnectErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelayClientConnectError invalid_websocket_url(std::string url, Where where = Where::current());
  static RelayClientConnectError invalid_relay_url(std::string url, Where where = Where::current());
  static RelayClientConnectError websocket(platform::error::Error source, Where where = Where::current());
  // "<empty>" in the text when the relay sent no header.
  static RelayClientConnectError bad_version_header(std::optional<std::string> server_version,
                                                    Where where = Where::current());
  static RelayClientConnectError invalid_auth_token(Where where = Where::current());
  static RelayClientConnectError handshake(platform::error::Error source, Where where = Where::current());
  static RelayClientConnectError dial(DialError source, Where where = Where::current());
  static RelayClientConnectError unexpected_upgrade_status(std::uint16_t code, Where where = Where::current());
  static RelayClientConnectError upgrade(platform::error::Error source, Where where = Where::current());
  static RelayClientConnectError invalid_tls_servername(Where where = Where::current());
  static RelayClientConnectError no_local_addr(Where where = Where::current());
  static RelayClientConnectError tls(platform::error::IoError source, Where where = Where::current());
  static RelayClientConnectError missing_crypto_provider(Where where = Where::current());

 private:
  RelayClientConnectError(RelayClientConnectErrorKind kind, std::string message, Where where);
};

}  // namespace corvane_relay::client

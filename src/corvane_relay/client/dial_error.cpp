/*
 * Builds the errors of the relay client: `DialError` for opening the TCP connection, directly or
 * through a proxy, and `RelayClientConnectError` for the whole connect, which can wrap the former.
 * Callers go through the static factories, which pick the kind and the message and then attach
 * either a cause or a debug field. Where the cause says everything, the error is marked
 * transparent and its own message is a mere label. `where` is handed on unchanged, so the recorded
 * location is the one the factory received.
 */
#include "corvane_relay/client/dial_error.h"

#include <utility>

#include <boost/beast/http/status.hpp>

namespace corvane_relay::client {

namespace {

// Indexed by the numeric value of `DialErrorKind`, so the order must match that enum: a kind added
// without its entry at the same position gives a wrong name or reads past the end.
constexpr const char* kDialVariants[] = {
    "InvalidTargetPort", "Dns",          "Timeout",         "Io", "InvalidUrl", "ProxyConnectInvalidStatus",
    "ProxyInvalidUrl",   "ProxyConnect", "ProxyInvalidTlsServername", "ProxyInvalidTargetPort",
};

// Same rule as above, for `RelayClientConnectErrorKind`.
constexpr const char* kConnectVariants[] = {
    "InvalidWebsocketUrl", "InvalidRelayUrl", "Websocket",   "BadVersionHeader",     "InvalidAuthToken",
    "Handshake",           "Dial",            "UnexpectedUpgradeStatus", "Upgrade", "InvalidTlsServername",
    "NoLocalAddr",         "Tls",             "MissingCryptoProvider",
};

// Puts a string in double quotes for a debug field, with a backslash before quotes and
// backslashes: a"b becomes "a\"b". Other bytes, line breaks included, are copied as they are.
std::string debug_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Gives the number and its standard reason, such as "404 Not Found". The number is printed from
// `code` and not from `status`, because codes Beast doesn't list all turn into `unknown`: 299
// gives "299 <unknown status code>".
std::string http_status_text(unsigned code) {
  namespace http = boost::beast::http;
  const auto status = http::int_to_status(code);
  const std::string reason =
      status == http::status::unknown ? std::string("<unknown status code>") : std::string(http::obsolete_reason(status));
  return std::to_string(code) + " " + reason;
}

DialError::DialError(DialErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "DialError", kDialVariants[static_cast<int>(kind)], std::move(message), where) {}

DialError DialError::invalid_target_port(Where where) {
  return DialError(DialErrorKind::InvalidTargetPort, "Invalid target port", where);
}
// Used by the dial for a failed lookup, and with NoResponse when it ends without any recorded
// error.
DialError DialError::dns(corvane_dns::dns::DnsQueryError source, Where where) {
  DialError e(DialErrorKind::Dns, "DialError::Dns", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// The dial reports both an elapsed connect bound and an aborted connect this way.
DialError DialError::timeout(platform::async::Elapsed source, Where where) {
  DialError e(DialErrorKind::Timeout, "DialError::Timeout", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// In the dial this covers a refused or failed connect as well as a failure to set TCP no-delay on
// a connected socket.
DialError DialError::io(platform::error::IoError source, Where where) {
  DialError e(DialErrorKind::Io, "DialError::Io", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// The URL goes into the message as given and into the field quoted, so it is read twice and must
// not be moved into the first use.
DialError DialError::invalid_url(std::string url, Where where) {
  DialError e(DialErrorKind::InvalidUrl, "Invalid URL: " + url, where);
  e.add_field("url", debug_text(url));
  return e;
}
// The message carries the reason text, the field the bare number: 407 gives "Failed proxy
// connection: 407 Proxy Authentication Required" and status 407.
DialError DialError::proxy_connect_invalid_status(std::uint16_t status, Where where) {
  DialError e(DialErrorKind::ProxyConnectInvalidStatus, "Failed proxy connection: " + http_status_text(status), where);
  e.add_field("status", std::to_string(status));
  return e;
}
DialError DialError::proxy_invalid_url(std::string proxy_url, Where where) {
  DialError e(DialErrorKind::ProxyInvalidUrl, "Invalid Proxy URL " + proxy_url, where);
  e.add_field("proxy_url", debug_text(proxy_url));
  return e;
}
// Not transparent, unlike the other factories of this class that take a cause: the message tells
// that the proxy step failed, and the cause tells why.
DialError DialError::proxy_connect(platform::error::Error source, Where where) {
  DialError e(DialErrorKind::ProxyConnect, "failed to establish proxy connection", where);
  e.set_cause(std::move(source));
  return e;
}
DialError DialError::proxy_invalid_tls_servername(std::string proxy_hostname, Where where) {
  DialError e(DialErrorKind::ProxyInvalidTlsServername, "Invalid proxy TLS servername: " + proxy_hostname, where);
  e.add_field("proxy_hostname", debug_text(proxy_hostname));
  return e;
}
DialError DialError::proxy_invalid_target_port(Where where) {
  return DialError(DialErrorKind::ProxyInvalidTargetPort, "Invalid proxy target port", where);
}

// The type name passed on is "ConnectError", shorter than the class name; the label messages of
// the transparent kinds below use the same prefix.
RelayClientConnectError::RelayClientConnectError(RelayClientConnectErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "ConnectError", kConnectVariants[static_cast<int>(kind)], std::move(message), where) {}

RelayClientConnectError RelayClientConnectError::invalid_websocket_url(std::string url, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::InvalidWebsocketUrl, "Invalid URL for websocket: " + url,
                            where);
  e.add_field("url", debug_text(url));
  return e;
}
RelayClientConnectError RelayClientConnectError::invalid_relay_url(std::string url, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::InvalidRelayUrl, "Invalid relay URL: " + url, where);
  e.add_field("url", debug_text(url));
  return e;
}
RelayClientConnectError RelayClientConnectError::websocket(platform::error::Error source, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::Websocket, "ConnectError::Websocket", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// A missing header and an empty one stay distinguishable through the field: missing gives
// "<empty>" in the message and None in the field, while an empty value adds nothing to the message
// and shows as Some("").
RelayClientConnectError RelayClientConnectError::bad_version_header(std::optional<std::string> server_version,
                                                                    Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::BadVersionHeader,
                            "Server replied with invalid corvane-relay version header: " +
                                (server_version ? *server_version : std::string("<empty>")),
                            where);
  e.add_field("server_version", server_version ? "Some(" + debug_text(*server_version) + ")" : "None");
  return e;
}
RelayClientConnectError RelayClientConnectError::invalid_auth_token(Where where) {
  return RelayClientConnectError(RelayClientConnectErrorKind::InvalidAuthToken,
                                 "Authorization token set to a string that is not a valid HTTP header value", where);
}
RelayClientConnectError RelayClientConnectError::handshake(platform::error::Error source, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::Handshake, "ConnectError::Handshake", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// Wraps a finished `DialError` whole. A failed lookup thus forms a chain of three, this error, the
// `DialError` and the DNS error, with the outer two both transparent.
RelayClientConnectError RelayClientConnectError::dial(DialError source, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::Dial, "ConnectError::Dial", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
// The code appears as a bare number in message and field, without the reason text that the proxy
// status error adds.
RelayClientConnectError RelayClientConnectError::unexpected_upgrade_status(std::uint16_t code, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::UnexpectedUpgradeStatus,
                            "Unexpected status during upgrade: " + std::to_string(code), where);
  e.add_field("code", std::to_string(code));
  return e;
}
// Keeps its own message above the cause, as `tls` does, so the failing step stays visible.
RelayClientConnectError RelayClientConnectError::upgrade(platform::error::Error source, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::Upgrade, "Failed to upgrade response", where);
  e.set_cause(std::move(source));
  return e;
}
RelayClientConnectError RelayClientConnectError::invalid_tls_servername(Where where) {
  return RelayClientConnectError(RelayClientConnectErrorKind::InvalidTlsServername, "Invalid TLS servername", where);
}
RelayClientConnectError RelayClientConnectError::no_local_addr(Where where) {
  return RelayClientConnectError(RelayClientConnectErrorKind::NoLocalAddr, "No local address available", where);
}
RelayClientConnectError RelayClientConnectError::tls(platform::error::IoError source, Where where) {
  RelayClientConnectError e(RelayClientConnectErrorKind::Tls, "tls connection failed", where);
  e.set_cause(std::move(source));
  return e;
}
// Has neither cause nor field, so the message itself has to explain the configuration that leads
// here.
RelayClientConnectError RelayClientConnectError::missing_crypto_provider(Where where) {
  return RelayClientConnectError(
      RelayClientConnectErrorKind::MissingCryptoProvider,
      "no TLS crypto provider is configured for relay connections (both built-in crypto back ends are switched off)",
      where);
}

}  // namespace corvane_relay::client

#pragma once
// `relay_dial_proxy`: a tunnel to the relay through an HTTP proxy's CONNECT.
//
// The proxy is dialled with `relay_dial_tcp` on the proxy URL (InvalidTargetPort there becomes
// ProxyInvalidTargetPort; Dns, Timeout and Io pass unchanged). A proxy URL of scheme "http" is spoken to
// in plain TCP, any other in TLS with the relay TLS configuration and the proxy host as server name
// (no host: ProxyInvalidUrl; not a server name: ProxyInvalidTlsServername; the handshake failing: Io).
// The target is the relay URL's host text (an IPv6 address in brackets) and its port or its scheme's
// default (InvalidUrl without a host, InvalidTargetPort without a port). The request head is:
//   CONNECT host:port HTTP/1.1 / Host: host / Proxy-Connection: Keep-Alive
//   [/ Proxy-Authorization: Basic base64(user ":" password)]
// with the header only for a non-empty user name, user and password as they stand percent-encoded in
// the URL, padded standard base64. Any 2xx answer opens the tunnel; another status is
// ProxyConnectInvalidStatus; a failure to write the request or to read an answer head is ProxyConnect.
//
// The exchange runs inline on the caller's task (there is no HTTP connection task of its own). The
// tunnel's reads give the bytes that came after the answer head first. Every display of the proxy URL
// (log lines, error texts) shows its password as "****"; the logged request hides the
// Proxy-Authorization value. DEBUG lines "dial url via proxy" {self.url, proxy_url}, "setting
// proxy-authorization: username={user}" and "Sending proxy request: {request}", target
// corvane_relay::client::tls. No time limit of its own beyond the TCP dial's; cancelling it closes the
// sockets it opened. Resumes on the caller's executor.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane_relay/client/dial_error.h"
#include "corvane_relay/client/relay_stream.h"
#include "corvane_relay/tls/default_tls_client_config.h"
#include "platform/async/clock.h"
#include "platform/error/error.h"

namespace corvane_relay::client {

// `tls` is the relay TLS configuration (used for an https proxy); never null.
boost::asio::awaitable<platform::error::Result<std::unique_ptr<ByteLayer>, DialError>> relay_dial_proxy(
    boost::urls::url relay_url, boost::urls::url proxy_url, std::shared_ptr<const tls::RelayTlsClientConfig> tls,
    corvane_dns::dns::DnsResolver resolver, bool prefer_ipv6, platform::async::Clock& clock);

}  // namespace corvane_relay::client

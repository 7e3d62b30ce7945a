#pragma once
// One DNS exchange with a name server over TLS (RFC 7858: the message behind a two-byte length on a
// TLS connection) or over HTTPS (RFC 8484: POST of the message as "application/dns-message" to
// https://ADDRESS:PORT/PATH, HTTP/1.1 through platform::http). The server's identity is checked for
// its `tls_name` (the address's text for the resolver's extra servers) by platform/http/tls_identity.h.
//
// The answer is checked against the query before it is returned: it parses, it is a response, its id
// is the query's and its one question is the query's (name compared without case, type and class).
// Each exchange is bounded by kSecureExchangeLimit on the real clock and opens a connection of its
// own. Resumes on the caller's executor; cancelling it closes the connection.

#include <chrono>
#include <memory>
#include <string>

#include "platform/async/executor.h"
#include "platform/dns/message.h"
#include "platform/dns/resolve_error.h"
#include "platform/dns/resolver.h"

namespace platform::dns {

inline constexpr std::chrono::seconds kSecureExchangeLimit{5};

// Asks `server` (Transport Tls or Https) for `type` records of `name` (sent as an absolute name, with
// recursion desired). Errors: Secure (no TLS configuration, nothing connected; or the connection,
// TLS, an HTTP status other than 200, or a read failed: the cause says which), BadName, BadAnswer
// (the answer does not parse or does not match the query).
async::asio::awaitable<error::Result<Message, ResolveError>> secure_exchange(
    NameServer server, std::shared_ptr<boost::asio::ssl::context> tls, std::string name, std::uint16_t type);

}  // namespace platform::dns

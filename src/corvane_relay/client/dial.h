#pragma once
// `relay_dial_tcp`: one TCP connection to the host of a relay (or proxy) URL, tried over both address
// families with staggered attempts.
//
// The host is resolved with the endpoint's resolver (resolve_host, 3 s per lookup). Attempts start one
// at a time: the first once an address of the wanted family is known (or 50 ms after one of the other
// family came, or when the lookups end), each further one 250 ms after the previous, or at once when
// the only attempt in flight failed. Each attempt connects under a 1.5 s bound. Addresses are taken
// alternating the families (the first of the wanted family in the queue, else the front one), starting
// with IPv6 when `prefer_ipv6`. The first stream that connects wins, with TCP no-delay on; the others
// are closed. Nothing connected: the most recent error (a lookup's as Dns, an attempt's as Timeout or
// Io), or Dns(NoResponse) when none was recorded. A URL without a port takes 80 for http and ws, 443
// for https and wss; any other scheme fails with InvalidTargetPort before anything is asked.
//
// The dial spawns no task of its own that outlives it: attempts and the lookup run as children on the
// caller's executor, and ending or dropping the dial cancels them (their sockets are closed as they
// unwind). No overall deadline: the caller bounds the dial. Timers run on `clock`, which must outlive
// the dial; the URL is the dial's own copy. Log target "corvane_relay::client::tls"; each attempt runs in a span "connect" {addr}.

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane_relay/client/dial_error.h"
#include "platform/async/clock.h"
#include "platform/async/executor.h"
#include "platform/error/error.h"

namespace corvane_relay::client {

platform::async::asio::awaitable<platform::error::Result<boost::asio::ip::tcp::socket, DialError>> relay_dial_tcp(
    const corvane_dns::dns::DnsResolver& resolver, boost::urls::url url, bool prefer_ipv6,
    platform::async::Clock& clock = platform::async::Clock::real());

}  // namespace corvane_relay::client

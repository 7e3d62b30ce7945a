/*
 * Turns one question into a DNS message, carries it to a single name server and hands back the
 * parsed reply once it matches the question. `secure_exchange` builds the query and does the
 * checking. `over_tls` and `over_https` only move raw bytes, each on a connection or client it
 * creates for that call, so exchanges share no state here. Their failures pass through `failed`
 * and come out as Secure errors, while unreadable or mismatched replies become BadAnswer.
 */
#include "platform/dns/secure_transport.h"

#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/client.h"
#include "platform/http/connection.h"

namespace platform::dns {

namespace asio = async::asio;
using error::unexpected;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Exchanged = error::Result<Bytes, ResolveError>;

// The largest DNS message; an HTTPS answer past it is refused.
constexpr std::size_t kMaxMessage = 65535;

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

template <class E>
ResolveError failed(std::string what, E cause) {
  // The text is built before `cause` is moved into the error, because `message()` has to read it
  // intact.
  std::string text = std::move(what) + ": " + cause.message();
  return ResolveError::secure(std::move(text), std::move(cause));
}

// The parameters are taken by value so that they live in the coroutine frame across every
// suspension.
asio::awaitable<Exchanged> over_tls(NameServer server, std::shared_ptr<boost::asio::ssl::context> tls, Bytes query) {
  auto ex = co_await asio::this_coro::executor;
  async::Clock& clock = async::Clock::real();
  // One deadline, set before connecting, covers connect, handshake, write and both reads together;
  // the steps do not get five seconds each.
  auto conn = http::Connection::make(ex, clock, async::deadline_after(clock.now(), kSecureExchangeLimit));
  auto connecting = conn->connect({{server.ip, server.port}}, server.port);
  if (auto ok = co_await std::move(connecting); !ok) co_return unexpected(failed("dns over tls", std::move(ok.error())));
  auto handshake = conn->handshake(tls, server.tls_name);
  if (auto ok = co_await std::move(handshake); !ok) co_return unexpected(failed("dns over tls", std::move(ok.error())));
  std::string framed;
  // The length goes first, high byte first: a 300-byte query is preceded by 0x01 0x2C. Prefix and
  // message leave in one write.
  framed += static_cast<char>(query.size() >> 8);
  framed += static_cast<char>(query.size() & 0xff);
  framed.append(query.begin(), query.end());
  auto writing = conn->write_all(std::move(framed));
  if (auto ok = co_await std::move(writing); !ok) co_return unexpected(failed("dns over tls", std::move(ok.error())));

  // Expiry is tested before the error code, so a read that broke because time ran out is reported
  // as Timeout and not as Io. It also covers a read that finished without an error but too late,
  // where `ec` has nothing to tell.
  auto read_failure = [&](const boost::system::error_code& ec) {
    if (conn->expired()) return failed("dns over tls", http::HttpError(http::HttpErrorKind::Timeout, "the exchange's deadline passed"));
    return failed("dns over tls", http::HttpError(http::HttpErrorKind::Io, "reading the answer failed: " + ec.message()));
  };
  std::array<std::uint8_t, 2> length{};
  // `async_read` completes only when the buffer is full or an error occurs, so a connection closed
  // midway shows up in `ec` and never as a short answer.
  auto head = asio::async_read(*conn, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(head);
  (void)n;
  if (ec || conn->expired()) co_return unexpected(read_failure(ec));
  // Two bytes bound the allocation to 65535; 0x01 0x2C gives 300.
  Bytes answer(static_cast<std::size_t>(length[0]) << 8 | length[1]);
  auto body = asio::async_read(*conn, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  auto [bec, bn] = co_await std::move(body);
  (void)bn;
  if (bec || conn->expired()) co_return unexpected(read_failure(bec));
  co_return answer;
}

asio::awaitable<Exchanged> over_https(NameServer server, std::shared_ptr<boost::asio::ssl::context> tls, Bytes query) {
  const std::string ip = server.ip.to_string();
  http::ClientConfig config;
  config.tls = std::move(tls);
  config.deadline = kSecureExchangeLimit;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: 2001:db8::1
  // becomes [2001:db8::1].
  std::string host = server.ip.is_v6() ? "[" + ip + "]" : ip;
  if (!server.tls_name.empty() && server.tls_name != ip) {
    // A server name of its own: the URL names it, and it stands for the server's address.
    host = server.tls_name;
    config.pinned[lower(server.tls_name)] = {{server.ip, server.port}};
  }
  // The path is appended right after the port, so a configured one must bring its own leading
  // slash.
  const std::string path = server.http_path.empty() ? "/dns-query" : server.http_path;
  auto url = http::parse_url("https://" + host + ":" + std::to_string(server.port) + path);
  if (!url) co_return unexpected(failed("dns over https", std::move(url.error())));
  http::Request request;
  request.method = "POST";
  request.url = std::move(*url);
  request.headers = {{"Content-Type", "application/dns-message"}, {"Accept", "application/dns-message"}};
  request.body = std::string(query.begin(), query.end());
  http::Client client(std::move(config));
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return unexpected(failed("dns over https", std::move(response.error())));
  // A DNS-level failure such as NXDOMAIN still travels with status 200 and goes on to the parser;
  // this branch is for failures of the HTTP exchange itself.
  if (response->status() != 200) {
    co_return unexpected(ResolveError::secure("dns over https: the name server answered HTTP status " +
                                              std::to_string(response->status())));
  }
  auto reading = response->read_to_end(kMaxMessage);
  auto body = co_await std::move(reading);
  if (!body) co_return unexpected(failed("dns over https", std::move(body.error())));
  co_return Bytes(body->begin(), body->end());
}

}  // namespace

asio::awaitable<error::Result<Message, ResolveError>> secure_exchange(NameServer server,
                                                                     std::shared_ptr<boost::asio::ssl::context> tls,
                                                                     std::string name, std::uint16_t type) {
  if (!tls) co_return unexpected(ResolveError::secure("no TLS configuration for this name server"));
  // "example.com" becomes "example.com.", and an empty name becomes ".", the root.
  if (name.empty() || name.back() != '.') name += '.';
  auto parsed = Name::from_text(name);
  if (!parsed) co_return unexpected(ResolveError::bad_name(std::move(parsed.error())));
  Message q;
  std::uint8_t id[2] = {0, 0};
  (void)RAND_bytes(id, 2);
  // The first random byte is the high one: 0x12 and 0x34 give 0x1234.
  q.header.id = static_cast<std::uint16_t>(id[0] << 8 | id[1]);
  q.header.flags = 0x0100;  // recursion desired
  q.questions.push_back({*parsed, type, kClassIn});
  auto wire = write_message(q);
  if (!wire) co_return unexpected(ResolveError::bad_name(std::move(wire.error())));

  Exchanged answer;
  // Every transport other than Tls takes the HTTPS branch, so callers must pass only Tls or Https.
  if (server.transport == Transport::Tls) {
    auto op = over_tls(server, std::move(tls), std::move(*wire));
    answer = co_await std::move(op);
  } else {
    auto op = over_https(server, std::move(tls), std::move(*wire));
    answer = co_await std::move(op);
  }
  if (!answer) co_return unexpected(std::move(answer.error()));
  auto m = parse_message(*answer);
  if (!m) co_return unexpected(ResolveError::bad_answer(std::move(m.error())));
  // The question count is tested before `questions[0]` is touched, and the short circuit keeps an
  // answer without questions from being indexed. The RCODE is not examined, so a matching NXDOMAIN
  // reply is returned as a success for the caller to interpret.
  const bool matches = m->header.response() && m->header.id == q.header.id && m->questions.size() == 1 &&
                       m->questions[0].name.same_as(q.questions[0].name) && m->questions[0].type == type &&
                       m->questions[0].klass == kClassIn;
  if (!matches) co_return unexpected(ResolveError::bad_answer(error::Error("the answer does not match the query")));
  co_return std::move(*m);
}

}  // namespace platform::dns

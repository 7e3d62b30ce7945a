/*
 * Serves scripted HTTP replies over plain TCP or TLS on a port the system picks, and records the
 * requests it reads. Starting binds and listens first, then runs one thread that drives the accept
 * loop and a coroutine per connection. A connection carries a single request: it is read, recorded
 * and handed to the script, whose reply decides what is sent and when. The test's thread reads the
 * recorded requests under a mutex and the connection count from an atomic.
 */
#include "support/http/scripted_server.h"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace test_support::http {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::tcp;
using platform::error::Error;
using platform::error::unexpected;

// The coroutines all run on the one thread that drives the context, so only what the test's thread
// also reads while they change it, the records and the connection count, needs guarding.
class ScriptedServer::Impl {
 public:
  Impl(ServerOptions o, Script s) : options(std::move(o)), script(std::move(s)), acceptor(ioc) {}

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto op = acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      auto [ec, sock] = co_await std::move(op);
      if (ec) co_return;
      ++accepted;
      // Detached, so a connection that waits or never answers does not hold up the next accept.
      asio::co_spawn(ioc, serve(std::move(sock)), asio::detached);
    }
  }

  // The stream lives in this coroutine's frame while handle uses it by reference, and is closed
  // when the frame ends.
  asio::awaitable<void> serve(tcp::socket sock) {
    if (!tls) {
      auto op = handle(sock);
      co_await std::move(op);
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
    auto hs = s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(hs);
    // A failed handshake has already counted as accepted but leaves no recorded request.
    if (ec) co_return;
    auto op = handle(s);
    co_await std::move(op);
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    // A zero delay returns at once, without setting a timer.
    if (d.count() <= 0) co_return;
    asio::steady_timer t(ioc, d);
    auto op = t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(op);
  }

  template <class S>
  asio::awaitable<void> handle(S& s) {
    boost::beast::flat_buffer buffer;
    beast_http::request_parser<beast_http::string_body> parser;
    // A body over 16 MiB makes the read fail; the connection then closes with nothing recorded.
    parser.body_limit(16 * 1024 * 1024);
    auto read = beast_http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await std::move(read);
    (void)n;
    if (ec) co_return;
    Recorded r;
    const auto& req = parser.get();
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    {
      // Recording comes before the reply, so a client that has its answer will find its request in
      // the list. The lock ends before the script runs, so a script may read the list itself.
      std::lock_guard lock(mu);
      recorded.push_back(r);
    }
    // The script runs on the server's only thread; while it blocks, other connections stand still
    // too.
    const Reply reply = script(r);
    if (reply.mode == Reply::Mode::CloseBeforeHead) co_return;
    if (reply.mode == Reply::Mode::NeverAnswer) {
      // The connection stays open without a byte sent; destroying the server ends the wait early.
      auto op = sleep(std::chrono::hours(1));
      co_await std::move(op);
      co_return;
    }
    auto delay = sleep(reply.head_delay);
    co_await std::move(delay);
    std::string head;
    if (reply.raw_head) {
      // Sent exactly as given: status, headers and the length setting are ignored, and no blank
      // line is added.
      head = *reply.raw_head;
    } else {
      head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      // Pieces "ab" and "cde" give a length of 5. Without the header, the client learns the end of
      // the body from the closing connection.
      if (reply.content_length) {
        std::size_t total = 0;
        for (const auto& p : reply.body) total += p.size();
        head += "Content-Length: " + std::to_string(total) + "\r\n";
      }
      head += "\r\n";
    }
    auto w = asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    auto [wec, wn] = co_await std::move(w);
    (void)wn;
    if (wec) co_return;
    for (std::size_t i = 0; i < reply.body.size(); ++i) {
      // The pause falls between pieces only, so three pieces have two pauses.
      if (i > 0) {
        auto p = sleep(reply.pause);
        co_await std::move(p);
      }
      auto wp = asio::async_write(s, asio::buffer(reply.body[i]), asio::as_tuple(asio::use_awaitable));
      auto [pec, pn] = co_await std::move(wp);
      (void)pn;
      if (pec) co_return;
    }
    // TLS needs its own closing message, so that the client can tell a finished reply from a cut
    // one; a plain socket just closes when serve returns.
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      auto sd = s.async_shutdown(asio::as_tuple(asio::use_awaitable));
      co_await std::move(sd);
    }
  }

  ServerOptions options;
  Script script;
  // Before the context, so that the connections the context still holds go before it does.
  std::unique_ptr<asio::ssl::context> tls;
  asio::io_context ioc{1};
  // Must follow the context it is built on, so that it is also destroyed before it.
  tcp::acceptor acceptor;
  std::thread thread;
  std::atomic<int> accepted{0};
  mutable std::mutex mu;
  std::vector<Recorded> recorded;
};

platform::error::Result<std::unique_ptr<ScriptedServer>> ScriptedServer::start(ServerOptions options, Script script) {
  auto impl = std::make_unique<Impl>(std::move(options), std::move(script));
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(impl->options.address, ec);
  if (ec) return unexpected(Error("bad address " + impl->options.address));
  // Port 0 lets the system choose a free port, which port() reads back from the acceptor.
  const tcp::endpoint at(ip, 0);
  impl->acceptor.open(at.protocol(), ec);
  // The steps run only while ec is clear, so the message below reports the first one that failed.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(64, ec);
  if (ec) return unexpected(Error("cannot listen on " + impl->options.address + ": " + ec.message()));
  if (impl->options.tls) {
    impl->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl->tls->use_certificate_chain_file(impl->options.tls->chain.string(), ec);
    if (!ec) impl->tls->use_private_key_file(impl->options.tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) return unexpected(Error("bad certificate files: " + ec.message()));
  }
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->accept_loop(), asio::detached);
  // The port already listens here, so clients can connect as soon as start returns. The raw
  // pointer stays valid because only the owning pointer moves, not the object.
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(impl)));
}

ScriptedServer::ScriptedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ScriptedServer::~ScriptedServer() {
  // Stopping makes run() return without finishing open connections. The join must follow before
  // the members go, since destroying a joinable thread ends the program.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t ScriptedServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ScriptedServer::base_url() const {
  const std::string host = impl_->options.address.find(':') != std::string::npos ? "[" + impl_->options.address + "]"
                                                                                 : impl_->options.address;
  return std::string(impl_->options.tls ? "https" : "http") + "://" + host + ":" + std::to_string(port());
}

std::vector<Recorded> ScriptedServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

int ScriptedServer::accepted() const { return impl_->accepted.load(); }

// Reads keywords from left to right, with their arguments after them: "status 404 piece hi" gives
// status 404 and the single body piece "hi". Repeated headers and pieces add up, while for other
// settings the last one wins.
platform::error::Result<Reply> parse_reply(const std::vector<std::string>& words) {
  Reply r;
  // Gives nothing for a missing, non-numeric or out-of-range word. The keyword before it then
  // matches no branch and is itself reported as the bad word.
  auto number = [&](std::size_t i) -> std::optional<long> {
    if (i >= words.size()) return std::nullopt;
    try {
      return std::stol(words[i]);
    } catch (...) {
      return std::nullopt;
    }
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "status" && number(i + 1)) {
      // The first call only looks ahead; this one moves i onto the number, so the loop does not
      // take it for a keyword.
      r.status = static_cast<unsigned>(*number(++i));
    } else if (w == "header" && i + 2 < words.size()) {
      r.headers.emplace_back(words[i + 1], words[i + 2]);
      i += 2;
    } else if (w == "piece" && i + 1 < words.size()) {
      r.body.push_back(words[++i]);
    } else if (w == "piece-bytes" && number(i + 1)) {
      r.body.emplace_back(static_cast<std::size_t>(*number(++i)), 'x');
    } else if (w == "pause-ms" && number(i + 1)) {
      r.pause = std::chrono::milliseconds(*number(++i));
    } else if (w == "head-delay-ms" && number(i + 1)) {
      r.head_delay = std::chrono::milliseconds(*number(++i));
    } else if (w == "no-length") {
      r.content_length = false;
    } else if (w == "never-answer") {
      r.mode = Reply::Mode::NeverAnswer;
    } else if (w == "close-before-head") {
      r.mode = Reply::Mode::CloseBeforeHead;
    } else {
      return unexpected(Error("bad script word: " + w));
    }
  }
  return r;
}

}  // namespace test_support::http

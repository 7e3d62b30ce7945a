// fake_service: the web service of the tests, over HTTPS with a certificate the test's own CA signed.
// It shares no code with the program's service client (its HTTP is Beast's, its JSON handling its
// own), so a mistake in the client cannot be mirrored here.
//
//   fake_service --listen ADDR:PORT [--listen ADDR:PORT ...] --tls CHAIN_PEM KEY_PEM [--features JSON]
//                [--blob-peer PATH]
//
// ADDR is an IPv4 address or a bracketed IPv6 one ("[::1]:0"); port 0 picks one. Once bound it prints
// "listening https ADDR PORT" for each address, then one event line per request it reads:
//
//   request METHOD PATH content-type=VALUE authorization=VALUE body=BODY
//
// where an absent header or body shows as "-", a JSON body (content type "application/json...") as
// sent, and any other body as "len=N blake3=HEX". Lines are flushed as written.
//
// It answers GET /v1/features with the current feature JSON (`--features`, default "{}") as sent,
// status 200, and every other request with 404 {"message":"no such route"}. Commands on standard
// input, one a line, each acknowledged with "ok COMMAND-NAME" once in force:
//
//   features JSON              the GET /v1/features answer from now on (any text, JSON or not)
//   route METHOD PATH STATUS [BODY]   answer METHOD PATH with STATUS and BODY (default empty); a 3xx
//                              carries "location: https://elsewhere.invalid/" that no client may follow
//   delay METHOD PATH MS       wait MS milliseconds before answering METHOD PATH
//   hang METHOD PATH           read the request, then never answer (the connection stays open)
//   cut METHOD PATH BYTES      announce the body's length, send its first BYTES bytes, then close
//   size METHOD PATH BYTES     answer 200 with BYTES bytes of "a" (application/octet-stream)
//   token TOKEN DEVICE_ID      a token accepted for the device ("authorized TOKEN DEVICE_ID" is
//                              printed with the request line when a request carries it)
//   clear                      forget every route, delay, hang, cut and size
//   weblink-status CODE VALUE  the status answered for that web link from now on (VALUE is the rest
//                              of the line, spaces kept)
//   mailbox-add DEVICE_ID JSON  one more element, exactly as given, for DEVICE_ID's next GET /v1/offers
//   dropcode-expires SECONDS   the "expires_in" of every drop code created from now on
//   drop-add NAME FILE         a drop of FILE's bytes named NAME, for every device (no browser)
//   drop-short ID BYTES, drop-cut ID BYTES, drop-ignore-range ID, drop-range-from ID OFFSET,
//   drop-size ID N, drop-status ID N   one answer of that drop changed as drops.h says
//
// A request carrying "range" gets " range=VALUE" at the end of its request line.
//
// The mailbox (mailbox.h): POST /v1/offers parks {"to_device","payload"} for that device with the
// poster's device as "from_device"; GET /v1/offers hands each of the caller's elements out once, as
// one JSON array. An unknown token gets 401. Each call prints "mailbox ..." after its request line.
//
// Accounts (accounts.h) answer POST /v1/enroll, /v1/verify, /v1/lookup and GET /v1/mydevices, with
// the event line "sms NUMBER CODE" for each code sent; the gateway (weblinks.h) answers /v1/weblink,
// /v1/weblink/{code}/status and /w/{code}, pulling with --blob-peer's `fetch`, with the event line
// "weblink CODE pulled SIZE" when a pull ends; the drop zone (drops.h) answers /v1/dropcode, /d/{code},
// /v1/drops and /v1/drops/{id}[/blob]; scripted routes override them.
//
// End of standard input or SIGTERM ends it. Later service tests extend it with routes of their own
// state (accounts, the mailbox, web links, drops) in `answer`, beside /v1/features, keeping the event
// line's form so earlier tests still read it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts.h"
#include "drops.h"
#include "weblinks.h"
#include "mailbox.h"
#include "platform/blake3/blake3.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

struct Script {
  std::optional<std::pair<unsigned, std::string>> answer;
  std::chrono::milliseconds delay{0};
  bool hang = false;
  std::optional<std::size_t> cut;
  std::optional<std::size_t> size;
};

void say(const std::string& line);

// Owned by the io_context's one thread.
struct State {
  explicit State(asio::io_context& io) : weblinks(io, tokens, say) {}
  std::string features = "{}";
  std::map<std::pair<std::string, std::string>, Script> scripts;
  std::map<std::string, std::string> tokens;  // token -> device id
  fake_service::Accounts accounts{tokens, say};
  fake_service::WebLinks weblinks;
  fake_service::Mailbox mailbox;
  fake_service::Drops drops{tokens, say};
};

void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(k[b >> 4]);
    out.push_back(k[b & 15]);
  }
  return out;
}

std::string header_or_dash(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  return it == req.end() ? "-" : std::string(it->value());
}

std::string describe_body(const http::request<http::string_body>& req) {
  const std::string& body = req.body();
  if (body.empty()) return "-";
  const std::string type = header_or_dash(req, "content-type");
  if (type.rfind("application/json", 0) == 0) return body;
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  return "len=" + std::to_string(body.size()) + " blake3=" + hex(platform::blake3::hash({p, body.size()}));
}

awaitable<void> serve(State& state, asio::ssl::stream<tcp::socket> stream) {
  auto ex = co_await asio::this_coro::executor;
  auto [hs] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(use_awaitable));
  if (hs) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [rd, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (rd) co_return;
    http::request<http::string_body> req = parser.release();
    boost::system::error_code local_ec;
    const tcp::endpoint local = beast::get_lowest_layer(stream).local_endpoint(local_ec);
    const std::string reached = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                                        : local.address().to_string() + ":" + std::to_string(local.port());
    const std::string method(req.method_string());
    const std::string path(req.target());
    const std::string auth = header_or_dash(req, "authorization");
    const std::string range = header_or_dash(req, "range");
    say("request " + method + " " + path + " content-type=" + header_or_dash(req, "content-type") +
        " authorization=" + auth + " body=" + describe_body(req) + (range == "-" ? "" : " range=" + range));
    if (auth.rfind("Bearer ", 0) == 0) {
      auto it = state.tokens.find(auth.substr(7));
      if (it != state.tokens.end()) say("authorized " + it->first + " " + it->second);
    }

    Script script;
    if (auto it = state.scripts.find({method, path}); it != state.scripts.end()) script = it->second;
    if (script.delay.count() > 0) {
      asio::steady_timer t(ex, script.delay);
      co_await t.async_wait(asio::as_tuple(use_awaitable));
    }
    if (script.hang) {
      asio::steady_timer t(ex, std::chrono::hours(24));
      co_await t.async_wait(asio::as_tuple(use_awaitable));
      co_return;
    }

    std::optional<fake_service::DropAnswer> drop;
    if (!script.size && !script.answer) {
      drop = state.drops.answer(method, path, req.body(), auth, header_or_dash(req, "content-type"), range, reached);
    }
    if (drop && drop->blob) {
      // Written by hand so that it can end early, with or without an announced length.
      const fake_service::DropBlob& b = *drop->blob;
      std::string head = "HTTP/1.1 " + std::to_string(drop->status) + " " +
                         std::string(http::obsolete_reason(static_cast<http::status>(drop->status))) +
                         "\r\ncontent-type: application/octet-stream\r\n";
      if (!b.short_after) head += "content-length: " + std::to_string(b.length) + "\r\n";
      if (b.content_range) head += "content-range: " + *b.content_range + "\r\n";
      const bool ends = b.short_after || b.cut_after || !req.keep_alive();
      head += ends ? "connection: close\r\n\r\n" : "\r\n";
      auto [hw, hn] = co_await asio::async_write(stream, asio::buffer(head), asio::as_tuple(use_awaitable));
      if (hw) co_return;
      std::uint64_t left = std::min(b.length, b.short_after.value_or(b.length));
      left = std::min(left, b.cut_after.value_or(left));
      std::ifstream in(b.file, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(b.from));
      std::vector<char> chunk(262'144);
      while (left > 0 && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(left, chunk.size())));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        auto [bw, bn] = co_await asio::async_write(stream, asio::buffer(chunk.data(), got), asio::as_tuple(use_awaitable));
        if (bw) co_return;
        left -= got;
      }
      if (b.cut_after) {
        beast::get_lowest_layer(stream).close();
        co_return;
      }
      if (ends) break;
      continue;
    }

    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(req.keep_alive());
    if (script.size) {
      res.result(200);
      res.set(http::field::content_type, "application/octet-stream");
      res.body().assign(*script.size, 'a');
    } else if (script.answer) {
      res.result(script.answer->first);
      res.body() = script.answer->second;
      if (!res.body().empty()) res.set(http::field::content_type, "application/json");
      if (script.answer->first >= 300 && script.answer->first < 400) res.set(http::field::location, "https://elsewhere.invalid/");
    } else if (path == "/v1/offers") {
      std::optional<std::string> device;
      if (auto it = state.tokens.find(auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : ""); it != state.tokens.end()) {
        device = it->second;
      }
      const fake_service::MailboxAnswer a = state.mailbox.answer(method, device, req.body());
      say(a.event);
      res.result(a.status);
      res.set(http::field::content_type, "application/json");
      res.body() = a.body;
    } else if (method == "GET" && path == "/v1/features") {
      res.result(200);
      res.set(http::field::content_type, "application/json");
      res.body() = state.features;
    } else if (auto account = state.accounts.answer(method, path, req.body(), auth)) {
      res.result(account->status);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(account->body);
    } else if (drop) {
      res.result(drop->status);
      res.set(http::field::content_type, drop->content_type);
      res.body() = std::move(drop->body);
    } else if (auto web = state.weblinks.answer(method, path, req.body(), auth, reached)) {
      res.result(web->status);
      res.set(http::field::content_type, web->content_type);
      if (!web->disposition.empty()) res.set(http::field::content_disposition, web->disposition);
      res.body() = std::move(web->body);
    } else {
      res.result(404);
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"message":"no such route"})";
    }
    res.prepare_payload();

    if (script.cut) {
      // Announce the whole body, send part of it, close.
      http::response_serializer<http::string_body> sr(res);
      auto [hw, hn] = co_await http::async_write_header(stream, sr, asio::as_tuple(use_awaitable));
      if (hw) co_return;
      const std::size_t part = std::min(*script.cut, res.body().size());
      auto [bw, bn] = co_await asio::async_write(stream, asio::buffer(res.body().data(), part), asio::as_tuple(use_awaitable));
      (void)bw;
      beast::get_lowest_layer(stream).close();
      co_return;
    }
    auto [wr, wn] = co_await http::async_write(stream, res, asio::as_tuple(use_awaitable));
    if (wr || !req.keep_alive()) break;
  }
  auto [sd] = co_await stream.async_shutdown(asio::as_tuple(use_awaitable));
  (void)sd;
}

awaitable<void> accept_loop(State& state, asio::ssl::context& tls, tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(state, asio::ssl::stream<tcp::socket>(std::move(socket), tls)),
                   asio::detached);
  }
}

std::vector<std::string> words(const std::string& line, std::size_t max_words) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size() && out.size() + 1 < max_words) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const std::size_t end = line.find(' ', i);
    out.push_back(line.substr(i, end == std::string::npos ? std::string::npos : end - i));
    i = end == std::string::npos ? line.size() : end + 1;
  }
  if (i < line.size()) out.push_back(line.substr(i));
  return out;
}

// Applies one command; the reply line, or an error text.
std::string apply(State& state, const std::string& line) {
  const auto head = words(line, 2);
  if (head.empty()) return "error empty command";
  const std::string& cmd = head[0];
  try {
    if (cmd == "features") {
      state.features = head.size() > 1 ? head[1] : "";
    } else if (cmd == "clear") {
      state.scripts.clear();
    } else if (cmd == "token") {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: token TOKEN DEVICE_ID";
      state.tokens[w[1]] = w[2];
    } else if (cmd == "route") {
      const auto w = words(line, 5);
      if (w.size() < 4) return "error usage: route METHOD PATH STATUS [BODY]";
      state.scripts[{w[1], w[2]}].answer = std::make_pair(static_cast<unsigned>(std::stoul(w[3])), w.size() > 4 ? w[4] : "");
    } else if (cmd == "delay" || cmd == "cut" || cmd == "size") {
      const auto w = words(line, 4);
      if (w.size() != 4) return "error usage: " + cmd + " METHOD PATH NUMBER";
      Script& s = state.scripts[{w[1], w[2]}];
      const auto n = static_cast<std::size_t>(std::stoull(w[3]));
      if (cmd == "delay") s.delay = std::chrono::milliseconds(n);
      if (cmd == "cut") s.cut = n;
      if (cmd == "size") s.size = n;
    } else if (cmd == "mailbox-add") {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: mailbox-add DEVICE_ID JSON";
      state.mailbox.add(w[1], w[2]);
    } else if (cmd == "dropcode-expires") {
      const auto w = words(line, 2);
      if (w.size() != 2) return "error usage: dropcode-expires SECONDS";
      state.drops.force_expires(std::stoll(w[1]));
    } else if (cmd == "drop-add") {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: drop-add NAME FILE";
      std::string error;
      if (!state.drops.add(w[1], w[2], error)) return "error " + error;
    } else if (cmd == "drop-ignore-range") {
      const auto w = words(line, 2);
      if (w.size() != 2) return "error usage: drop-ignore-range ID";
      std::string error;
      if (!state.drops.modify(cmd, std::stoull(w[1]), 0, error)) return "error " + error;
    } else if (cmd.rfind("drop-", 0) == 0) {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: " + cmd + " ID NUMBER";
      std::string error;
      if (!state.drops.modify(cmd, std::stoull(w[1]), std::stoull(w[2]), error)) return "error " + error;
    } else if (cmd == "hang") {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: hang METHOD PATH";
      state.scripts[{w[1], w[2]}].hang = true;
    } else if (cmd == "weblink-status") {
      const auto w = words(line, 3);
      if (w.size() != 3) return "error usage: weblink-status CODE VALUE";
      if (!state.weblinks.force(w[1], w[2])) return "error no such web link " + w[1];
    } else {
      return "error unknown command " + cmd;
    }
  } catch (const std::exception&) {
    return "error bad number in: " + line;
  }
  return "ok " + cmd;
}

int fail(const std::string& message) {
  std::cerr << "fake_service: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listens;
  std::string chain, key;
  asio::io_context io(1);
  State state(io);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listens.push_back(argv[++i]);
    } else if (a == "--tls" && i + 2 < argc) {
      chain = argv[++i];
      key = argv[++i];
    } else if (a == "--features" && i + 1 < argc) {
      state.features = argv[++i];
    } else if (a == "--blob-peer" && i + 1 < argc) {
      state.weblinks.set_blob_peer(argv[++i]);
    } else {
      return fail("usage: fake_service --listen ADDR:PORT --tls CHAIN_PEM KEY_PEM [--features JSON] [--blob-peer PATH]");
    }
  }
  if (listens.empty() || chain.empty()) return fail("--listen and --tls are required");

  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(chain, ec);
  if (!ec) tls.use_private_key_file(key, asio::ssl::context::pem, ec);
  if (ec) return fail("cannot load the certificate or its key: " + ec.message());

  for (const std::string& spec : listens) {
    const auto colon = spec.rfind(':');
    if (colon == std::string::npos) return fail("not ADDR:PORT: " + spec);
    std::string host = spec.substr(0, colon);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) return fail("not an address: " + host);
    tcp::acceptor acceptor(io);
    const tcp::endpoint ep(addr, static_cast<unsigned short>(std::stoul(spec.substr(colon + 1))));
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("cannot listen on " + spec + ": " + ec.message());
    say("listening https " + addr.to_string() + " " + std::to_string(acceptor.local_endpoint().port()));
    asio::co_spawn(io, accept_loop(state, tls, std::move(acceptor)), asio::detached);
  }

  asio::signal_set signals(io, SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(io, [&state, line] { say(apply(state, line)); });
    }
    asio::post(io, [&io] { io.stop(); });
  });
  commands.detach();
  io.run();
  state.weblinks.close();
  state.drops.close();
  std::fflush(stdout);
  std::_Exit(0);
}

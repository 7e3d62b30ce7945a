// The peer program of the endpoint's namespace tests (and of tools/netns/pair, by hand).
//
//   endpoint_peer serve [--preset]
//       Binds an endpoint (relays disabled; --preset: the default preset, relays included, so
//       CORVANE_RELAYS counts), serves the echo ALPN through Endpoint::accept and prints, one line
//       each, flushed:
//         ADDR <address JSON>          once bound, and with --preset again after "ONLINE yes" (then
//                                      with the home relay)
//         ONLINE yes|no                with --preset: whether `online` completed within 2 s
//         CONNECTED <remote id> <alpn> for each connection
//         CLOSED <kind> <code>         when it ends (wait_closed; kind 0 = application close)
//       Runs until killed.
//   endpoint_peer connect <address JSON> <v4|v6|all|relay> <bytes> [--alpn A] [--id HEX]
//                         [--timeout-ms N] [--initial-rtt-ms N] [--preset] [--rounds N --pause-ms M]
//       Binds (relays disabled, --preset: the default preset; the transport's initial RTT N ms when
//       given, so that an attempt that fails before its first RTT sample drains in milliseconds
//       instead of 3 PTOs of the default), connects to the address with only the chosen addresses
//       (the IP ones of a family, all of them, or only the relay URL; the given id instead of the
//       address's, when --id), moves <bytes> through the echo on a stream of their own in each of
//       N rounds (1) on that one connection, M ms apart, and closes with code 0. Prints "ROUND n OK
//       <connection's stable id>" after each round when --rounds is given, then "OK <remote id>
//       <alpn>"; or "ERR <ConnectError kind> <ConnectingError kind> <report's first line>" (a failed
//       round: "ERR round n ...") and exits 1.
//   KESTRUNE_LOG sets a log filter (the lines go to standard output).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "core/signal/address_code.h"
#include "corvane/endpoint.h"
#include "corvane/quic_transport_config.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/log/setup.h"

namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::Endpoint;

constexpr const char* kEcho = "kestrune/test-echo/1";

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it while we run
}

asio::awaitable<void> echo_connection(corvane::Connection conn) {
  say("CONNECTED " + conn.remote_id().display() + " " + conn.alpn());
  for (;;) {
    auto streams = co_await conn.accept_bi();
    if (!streams) break;
    auto& [send, recv] = *streams;
    for (;;) {
      auto chunk = co_await recv.read_to_end(std::size_t{1} << 30);
      if (!chunk) break;
      (void)co_await send.write_all(*chunk);
      (void)send.finish();
      break;
    }
  }
  auto reason = co_await conn.wait_closed();
  say("CLOSED " + std::to_string(static_cast<int>(reason.kind())) + " " + std::to_string(reason.code()));
}

asio::awaitable<void> serve(Endpoint ep) {
  for (;;) {
    auto incoming = co_await ep.accept();
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) continue;
    auto conn = co_await accepting->established();
    if (!conn) {
      say("REFUSED " + platform::error::error_report(conn.error()));
      continue;
    }
    async::spawn(echo_connection(std::move(*conn)));
  }
}

corvane::EndpointBuilder builder(bool preset, std::vector<std::string> alpns) {
  corvane::EndpointBuilder b;
  if (preset) b.apply_default_preset();
  else b.set_default_crypto_provider();
  b.accepted_alpns = std::move(alpns);
  return b;
}

int run_serve(async::Runtime& rt, bool preset) {
  auto ep = rt.block_on(builder(preset, {kEcho}).bind(rt));
  if (!ep) {
    say("ERR bind " + platform::error::error_report(ep.error()));
    return 1;
  }
  // Wait until the first direct addresses are known.
  for (int i = 0; i < 200 && ep->addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
  say("ADDR " + core::signal::endpoint_addr_json(ep->addr()));
  async::spawn(rt, serve(*ep));
  if (preset) {
    auto r = rt.block_on(async::timeout(async::Clock::real(), 2s, ep->online()));
    say(std::string("ONLINE ") + (r ? "yes" : "no"));
    if (r) say("ADDR " + core::signal::endpoint_addr_json(ep->addr()));
  }
  for (;;) std::this_thread::sleep_for(1h);
}

int run_connect(async::Runtime& rt, int argc, char** argv) {
  if (argc < 5) return 2;
  auto parsed = core::signal::parse_endpoint_addr_json(argv[2]);
  if (!parsed) {
    say("ERR parse " + parsed.error().message());
    return 2;
  }
  const std::string family = argv[3];
  const std::size_t bytes = std::stoull(argv[4]);
  std::string alpn = kEcho;
  std::optional<corvane::EndpointId> id;
  auto timeout = 5000ms;
  std::optional<std::chrono::milliseconds> initial_rtt;
  bool preset = false;
  std::optional<int> rounds;
  auto pause = 0ms;
  for (int i = 5; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--preset") == 0) {
      preset = true;
      continue;
    }
    if (!has_value) return 2;
    if (std::strcmp(argv[i], "--alpn") == 0) alpn = argv[i + 1];
    else if (std::strcmp(argv[i], "--id") == 0) id = corvane::PublicKey::from_str(argv[i + 1]).value();
    else if (std::strcmp(argv[i], "--timeout-ms") == 0) timeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else if (std::strcmp(argv[i], "--initial-rtt-ms") == 0) initial_rtt = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--pause-ms") == 0) pause = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    else return 2;
    ++i;
  }
  corvane::EndpointAddr target(id ? *id : parsed->id);
  for (const auto& a : parsed->addrs) {
    if (std::holds_alternative<corvane::RelayUrl>(a)) {
      if (family == "relay" || family == "all") target.addrs.insert(a);
      continue;
    }
    const auto* ip = std::get_if<corvane::SocketAddr>(&a);
    if (ip == nullptr || family == "relay") continue;
    if (family == "all" || (family == "v6") == ip->is_v6()) target.addrs.insert(a);
  }
  corvane::EndpointBuilder b = builder(preset, {});
  if (initial_rtt) {
    auto quic = std::make_shared<corvane::QuicTransportConfig>(*corvane::default_quic_transport_config());
    quic->connection.initial_rtt = *initial_rtt;
    b.quic_transport = std::move(quic);
  }
  auto bound = rt.block_on(std::move(b).bind(rt));
  if (!bound) {
    say("ERR bind " + platform::error::error_report(bound.error()));
    return 1;
  }
  auto ep = std::move(*bound);
  auto conn = rt.block_on(async::timeout(async::Clock::real(), timeout, ep.connect(target, alpn)));
  if (!conn) {
    say("ERR Timeout - connect did not complete in time");
    rt.block_on(ep.close());
    return 1;
  }
  if (!*conn) {
    const auto& e = conn->error();
    std::string inner = "-";
    if (const auto* c = dynamic_cast<const platform::error::StackError*>(e.cause())) inner = c->variant_name();
    say("ERR " + e.variant_name() + " " + inner + " " + platform::error::error_report(e).substr(0, platform::error::error_report(e).find('\n')));
    rt.block_on(ep.close());
    return 1;
  }
  std::vector<std::uint8_t> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const int round_count = rounds.value_or(1);
  for (int round = 1; round <= round_count; ++round) {
    if (round > 1) std::this_thread::sleep_for(pause);
    auto back = rt.block_on(async::timeout(async::Clock::real(), 120s, [&]() -> asio::awaitable<std::optional<std::vector<std::uint8_t>>> {
      auto s = co_await (**conn).open_bi();
      if (!s) co_return std::nullopt;
      auto& [send, recv] = *s;
      if (!co_await send.write_all(data)) co_return std::nullopt;
      (void)send.finish();
      auto r = co_await recv.read_to_end(bytes + 1);
      if (!r) co_return std::nullopt;
      co_return *r;
    }()));
    if (!back || !*back || **back != data) {
      say(std::string("ERR ") + (rounds ? "round " + std::to_string(round) + " " : "") +
          (!back ? "echo timed out" : "echo mismatch"));
      rt.block_on(ep.close());
      return 1;
    }
    if (rounds) say("ROUND " + std::to_string(round) + " OK " + std::to_string((**conn).stable_id()));
  }
  say("OK " + (**conn).remote_id().display() + " " + (**conn).alpn());
  (**conn).close(0, "done");
  rt.block_on(ep.close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: endpoint_peer serve [--preset] | connect <address JSON> <v4|v6|all|relay> <bytes> [options]\n";
    return 2;
  }
  platform::log::init_from_environment("KESTRUNE_LOG");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  int code = 2;
  if (std::strcmp(argv[1], "serve") == 0) code = run_serve(*rt, argc > 2 && std::strcmp(argv[2], "--preset") == 0);
  else if (std::strcmp(argv[1], "connect") == 0) code = run_connect(*rt, argc, argv);
  rt->shutdown();
  return code;
}

// The endpoint benchmark programs: bench/quic's one-stream transfer through the whole socket stack.
// Each side binds an `Endpoint` on 127.0.0.1 (relays disabled, port mapping off, the default
// transport configuration); the client dials the server by an `EndpointAddr` holding its id and
// 127.0.0.1:PORT only, so its packets go through the remote's state, as a receiving device's do.
//
//   kestrune_bench_endpoint [--workers N] server             prints "id ID" and "port P", serves one
//                                                            connection (each request on a
//                                                            bidirectional stream, 8 bytes: a
//                                                            count, gets that many bytes from
//                                                            memory), then prints "cpu S" and ends
//   kestrune_bench_endpoint [--workers N] client ID PORT BYTES
//                                                            fetches BYTES on one stream into memory
//                                                            and prints "bytes N seconds T cpu S"
//   kestrune_bench_endpoint connects SECONDS                 connect and close in a loop, both ends
//                                                            in this process on one worker (as
//                                                            `kestrune_bench_quic handshakes`):
//                                                            "connects N seconds T"
//   kestrune_bench_endpoint binds N                          N times bind and close an endpoint:
//                                                            "binds N seconds T"
//   kestrune_bench_endpoint bare-binds N                     the same with the bare QUIC driver over
//                                                            a UDP datagram socket
//
// CPU seconds are the process's own (user + system). `--workers N` sets the runtime's worker threads
// (default 1).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "corvane/endpoint.h"
#include "corvane/socket/addr_conv.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "../quic/quic_bench_support.h"
#include "../quic/stream_bench_protocol.h"

namespace {

using namespace platform;
namespace asio = boost::asio;
namespace tr = corvane::socket::transports;
using platform::quic::Bytes;
using Clock = std::chrono::steady_clock;

const char* const kAlpn = "kestrune/bench/1";
std::size_t g_workers = 1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_endpoint: %s\n", what.c_str());
  std::exit(1);
}

corvane::EndpointBuilder builder(std::vector<std::string> alpns = {}) {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  b.set_relay_mode(corvane::RelayMode::disabled());
  b.transports = {{tr::ip::IpTransportConfig(
      tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})}};
  b.accepted_alpns = std::move(alpns);
  b.port_mapping_disabled = true;
  return b;
}

corvane::Endpoint bind(async::Runtime& rt, std::vector<std::string> alpns = {}) {
  auto ep = rt.block_on(builder(std::move(alpns)).bind(rt));
  if (!ep) die(platform::error::error_report(ep.error()));
  return std::move(*ep);
}

int server() {
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  std::optional<corvane::Endpoint> ep = bind(*rt, {kAlpn});
  const auto bound = ep->bound_sockets();
  if (bound.empty()) die("no bound socket");
  std::printf("id %s\nport %u\n", ep->id().display().c_str(), bound.front().port());
  std::fflush(stdout);
  rt->block_on([](corvane::Endpoint ep) -> asio::awaitable<void> {
    auto acc = ep.accept();
    auto incoming = co_await std::move(acc);
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    if (!accepting) co_return;
    auto est = accepting->established();
    auto conn = co_await std::move(est);
    if (!conn) co_return;
    // On the QUIC driver's worker, as bench/quic does, so that only the stack above differs.
    auto served = async::spawn(bench::serve_connection(std::move(*conn)), ep.socket_handle()->quic().placement());
    auto joined = served.join();
    (void)co_await std::move(joined);
  }(*ep));
  rt->block_on(ep->close());
  ep.reset();
  rt->shutdown();
  std::printf("cpu %.3f\n", bench::process_cpu_seconds());
  return 0;
}

int client(const std::string& id_text, std::uint16_t port, std::uint64_t bytes) {
  auto id = corvane::PublicKey::from_str(id_text);
  if (!id) die("bad id: " + id_text);
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  std::optional<corvane::Endpoint> ep = bind(*rt);
  const corvane::EndpointAddr target = corvane::EndpointAddr::from_parts(
      *id, std::nullopt,
      {corvane::socket::from_udp_endpoint(udp::Endpoint(asio::ip::make_address("127.0.0.1"), port))});
  double seconds = 0;
  std::uint64_t got = 0;
  std::string failure;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto op = ep->connect(target, kAlpn);
    auto conn = co_await std::move(op);
    if (!conn) {
      failure = platform::error::error_report(conn.error());
      co_return;
    }
    const auto t0 = Clock::now();
    auto fetched = async::spawn(bench::fetch(*conn, bytes), ep->socket_handle()->quic().placement());
    auto joined = fetched.join();
    auto r = co_await std::move(joined);
    bench::take_fetch_result(r, got, failure);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    conn->close(0, "done");
  }());
  rt->block_on(ep->close());
  ep.reset();
  rt->shutdown();
  if (!failure.empty()) die(failure);
  std::printf("bytes %llu seconds %.3f cpu %.3f\n", static_cast<unsigned long long>(got), seconds,
              bench::process_cpu_seconds());
  return got == bytes ? 0 : 1;
}

int connects(double seconds) {
  // One worker: both ends share one core, as the bare driver's handshake loop does.
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  std::optional<corvane::Endpoint> server = bind(*rt, {kAlpn});
  std::optional<corvane::Endpoint> cl = bind(*rt);
  corvane::EndpointAddr target = corvane::EndpointAddr::from_parts(
      server->id(), std::nullopt, {corvane::socket::from_udp_endpoint(server->bound_sockets().front())});
  std::uint64_t done = 0;
  double elapsed = 0;
  auto main = [&]() -> asio::awaitable<void> {
    async::spawn([](corvane::Endpoint ep) -> asio::awaitable<void> {
      for (;;) {
        auto acc = ep.accept();
        auto incoming = co_await std::move(acc);
        if (!incoming) co_return;
        auto accepting = std::move(*incoming).accept();
        if (!accepting) continue;
        async::spawn([](corvane::Accepting a) -> asio::awaitable<void> {
          auto est = a.established();
          auto conn = co_await std::move(est);
          if (!conn) co_return;
          auto closed = conn->wait_closed();
          co_await std::move(closed);
        }(std::move(*accepting)));
      }
    }(*server));
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      auto op = cl->connect(target, kAlpn);
      auto conn = co_await std::move(op);
      if (!conn) die(platform::error::error_report(conn.error()));
      conn->close(0, "");
      ++done;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  };
  rt->block_on(async::spawn(*rt, main()).join());
  rt->block_on(cl->close());
  rt->block_on(server->close());
  cl.reset();
  server.reset();
  rt->shutdown();
  std::printf("connects %llu seconds %.3f\n", static_cast<unsigned long long>(done), elapsed);
  return 0;
}

int binds(std::uint64_t n) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    corvane::Endpoint ep = bind(*rt, {kAlpn});
    rt->block_on(ep.close());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  rt->shutdown();
  std::printf("binds %llu seconds %.3f\n", static_cast<unsigned long long>(n), elapsed);
  return 0;
}

int bare_binds(std::uint64_t n) {
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto tls = quic::crypto::make_server_tls_config(bench::seeded_tls_context(9), false).value();
  tls.alpn_protocols = {kAlpn};
  const auto t0 = Clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto sock = quic::driver::UdpDatagramSocket::bind({udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0)});
    if (!sock) die(sock.error().message());
    auto ep = quic::driver::Endpoint::create(bench::device_endpoint_config(), tls, std::move(*sock), *rt);
    if (!ep) die(ep.error().message());
    ep->close(0, "");
    rt->block_on([](quic::driver::Endpoint e) -> asio::awaitable<void> {
      auto idle = e.wait_idle();
      co_await std::move(idle);
    }(*ep));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  rt->shutdown();
  std::printf("binds %llu seconds %.3f\n", static_cast<unsigned long long>(n), elapsed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_workers_flag(argc, argv, g_workers);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 2) return server();
  if (mode == "client" && argc == 5)
    return client(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])), std::stoull(argv[4]));
  if (mode == "connects" && argc == 3) return connects(std::stod(argv[2]));
  if (mode == "binds" && argc == 3) return binds(std::stoull(argv[2]));
  if (mode == "bare-binds" && argc == 3) return bare_binds(std::stoull(argv[2]));
  std::fprintf(stderr,
               "usage: kestrune_bench_endpoint [--workers N] server | client ID PORT BYTES | connects SECONDS | binds N"
               " | bare-binds N\n");
  return 2;
}

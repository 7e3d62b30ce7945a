// The socket benchmark programs: the same one-stream transfer as bench/quic's programs, with our
// driver over the socket's datagram adapter (one IPv4 transport on loopback, plain IP destination)
// instead of the bare UDP datagram socket, and the endpoint's default transport configuration.
//
//   kestrune_bench_socket [--workers N] server             serves one connection: for each request
//                                                          on a bidirectional stream (8 bytes: a
//                                                          count) it sends that many bytes from
//                                                          memory, then prints "cpu S" and ends
//   kestrune_bench_socket [--workers N] client PORT BYTES  fetches BYTES on one stream into memory
//                                                          and prints "bytes N seconds T cpu S"
//
// CPU seconds are the process's own (user + system). `--workers N` sets the runtime's worker threads
// (default 1).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "corvane/quic_transport_config.h"
#include "corvane/socket/transport.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "../quic/quic_bench_support.h"
#include "../quic/stream_bench_protocol.h"

namespace {

using namespace platform;
using namespace platform::quic::driver;
namespace crypto = platform::quic::crypto;
namespace tr = corvane::socket::transports;
using platform::quic::Bytes;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* const kAlpn = "bench/1";
std::size_t g_workers = 1;

EndpointConfig default_config() { return bench::device_endpoint_config(); }

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) { return bench::seeded_tls_context(fill); }

double cpu_seconds() { return bench::process_cpu_seconds(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_socket: %s\n", what.c_str());
  std::exit(1);
}

// The socket's adapter over one IPv4 transport on 127.0.0.1, and that transport's port.
std::pair<std::unique_ptr<corvane::socket::Transport>, std::uint16_t> adapter() {
  const tr::ip::IpTransportConfig cfg = tr::ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false};
  auto metrics = std::make_shared<corvane::socket::Metrics>();
  auto t = tr::bind_sockets({{cfg}}, {}, metrics, async::CancellationToken());
  if (!t) die(t.error().message());
  const std::uint16_t port = t->ip.v4.at(0)->local_addr().get().port();
  corvane::socket::remote_map::RemoteActors actors;
  auto sock = std::make_shared<corvane::socket::Socket>(actors.read_only(), corvane::socket::mapped_addrs::MappedAddrs{},
                                                        t->local_addrs_watch(), t->home_relay_watch());
  sock->metrics.socket = metrics;
  return {std::make_unique<corvane::socket::Transport>(sock, std::move(*t)), port};
}

int server() {
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  auto tls = crypto::make_server_tls_config(context(9), false).value();
  tls.alpn_protocols = {kAlpn};
  auto [socket, port] = adapter();
  std::printf("port %u\n", port);
  std::fflush(stdout);
  std::optional<Endpoint> ep = Endpoint::create(default_config(), tls, std::move(socket), *rt).value();
  rt->block_on([](Endpoint ep) -> asio::awaitable<void> {
    auto acc = ep.accept();
    auto incoming = co_await std::move(acc);
    if (!incoming) co_return;
    auto connecting = std::move(*incoming).accept();
    if (!connecting) co_return;
    auto est = connecting->established();
    auto conn = co_await std::move(est);
    if (!conn) co_return;
    // On the endpoint's worker, as bench/quic does, so that only the datagram socket differs.
    auto served = async::spawn(bench::serve_connection(std::move(*conn)), ep.placement());
    auto joined = served.join();
    (void)co_await std::move(joined);
  }(*ep));
  ep.reset();
  rt->shutdown();
  std::printf("cpu %.3f\n", cpu_seconds());
  return 0;
}

int client(std::uint16_t port, std::uint64_t bytes) {
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  auto tls = crypto::make_client_tls_config(context(8), false).value();
  tls.alpn_protocols = {kAlpn};
  std::optional<Endpoint> ep = Endpoint::create(default_config(), std::nullopt, adapter().first, *rt).value();
  const std::string name = crypto::endpoint_server_name(context(9)->public_key());
  double seconds = 0;
  std::uint64_t got = 0;
  std::string failure;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto connecting = ep->connect(tls, udp::Endpoint(asio::ip::make_address("127.0.0.1"), port), name);
    if (!connecting) {
      failure = connecting.error().message();
      co_return;
    }
    auto est = connecting->established();
    auto conn = co_await std::move(est);
    if (!conn) {
      failure = conn.error().message();
      co_return;
    }
    const auto t0 = Clock::now();
    auto fetched = async::spawn(bench::fetch(*conn, bytes), ep->placement());
    auto joined = fetched.join();
    auto r = co_await std::move(joined);
    bench::take_fetch_result(r, got, failure);
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    conn->close(0, "done");
    auto idle = ep->wait_idle();
    co_await std::move(idle);
  }());
  ep.reset();
  rt->shutdown();
  if (!failure.empty()) die(failure);
  std::printf("bytes %llu seconds %.3f cpu %.3f\n", static_cast<unsigned long long>(got), seconds, cpu_seconds());
  return got == bytes ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::take_workers_flag(argc, argv, g_workers);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && argc == 2) return server();
  if (mode == "client" && argc == 4) return client(static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoull(argv[3]));
  std::fprintf(stderr, "usage: kestrune_bench_socket [--workers N] server | client PORT BYTES\n");
  return 2;
}

// The QUIC benchmark programs, over our driver on loopback with the endpoint's default transport
// configuration (the one every device connection uses):
//
//   kestrune_bench_quic [--workers N] server [CONNECTIONS]
//                                              serves CONNECTIONS connections (default 1): for each
//                                              request on a bidirectional stream (8 bytes: a count) it
//                                              sends that many bytes from memory; once they have all
//                                              closed it prints "cpu S" and ends
//   kestrune_bench_quic [--workers N] client PORT BYTES [STREAMS [CONNECTIONS]]
//                                              fetches BYTES on each of STREAMS concurrent streams
//                                              (default 1), spread over CONNECTIONS connections
//                                              (default 1) of one endpoint, into memory, and prints
//                                              "bytes N seconds T cpu S" (N: all streams together)
//   kestrune_bench_quic handshakes SECONDS     client and server in this process, one handshake after
//                                              the other: prints "handshakes N seconds T"
//   kestrune_bench_quic silent GETTERS REQUESTS BYTES
//                                              a server in this process on one worker thread; GETTERS
//                                              connections each make REQUESTS requests and then give no
//                                              credit, so every answer's writer blocks. Prints the CPU
//                                              seconds of the server's worker (getrusage of the thread)
//                                              over 5 s idle and over 5 s of that silence, and the seconds
//                                              a real fetch of BYTES takes alone and beside them
//
// CPU seconds are the process's own (user + system, getrusage). `--workers N` sets the runtime's worker
// threads (default 1: the endpoint and its streams on one core; 0: one per core, as the program runs).
// `--driver-alone` (after it) turns off the endpoint's send and opening threads, so that the driver
// seals, sends and opens every packet itself: what a transfer costs without them.
// The tasks that read and write the streams run on the endpoint's worker (Endpoint::placement()).

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "corvane/quic_transport_config.h"
#include "platform/async/allocator_tuning.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "quic_bench_support.h"
#include "stream_bench_protocol.h"

namespace {

using namespace platform;
using namespace platform::quic::driver;
namespace crypto = platform::quic::crypto;
using platform::quic::Bytes;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const char* const kAlpn = "bench/1";
std::size_t g_workers = 1;  // --workers
bool g_driver_alone = false;  // --driver-alone

EndpointConfig default_config() {
  EndpointConfig config = bench::device_endpoint_config();
  if (g_driver_alone) {
    config.send_off_thread = false;
    config.open_off_thread = false;
  }
  return config;
}

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) { return bench::seeded_tls_context(fill); }

double cpu_seconds() { return bench::process_cpu_seconds(); }

udp::Endpoint loopback(std::uint16_t port = 0) { return udp::Endpoint(asio::ip::make_address("127.0.0.1"), port); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "kestrune_bench_quic: %s\n", what.c_str());
  std::exit(1);
}

int server(std::size_t connections) {
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  auto tls = crypto::make_server_tls_config(context(9), false).value();
  tls.alpn_protocols = {kAlpn};
  auto socket = UdpDatagramSocket::bind({loopback()}).value();
  std::printf("port %u\n", socket->ipv4_addr()->port());
  std::fflush(stdout);
  std::optional<Endpoint> ep = Endpoint::create(default_config(), tls, std::move(socket), *rt).value();
  rt->block_on([](Endpoint ep, std::size_t connections) -> asio::awaitable<void> {
    std::vector<async::JoinHandle<void>> served;
    for (std::size_t i = 0; i < connections; ++i) {
      auto acc = ep.accept();
      auto incoming = co_await std::move(acc);
      if (!incoming) break;
      auto connecting = std::move(*incoming).accept();
      if (!connecting) break;
      auto est = connecting->established();
      auto conn = co_await std::move(est);
      if (!conn) break;
      served.push_back(async::spawn(bench::serve_connection(std::move(*conn)), ep.placement()));
    }
    for (auto& h : served) {
      auto joined = h.join();
      (void)co_await std::move(joined);
    }
  }(*ep, connections));
  ep.reset();
  rt->shutdown();
  std::printf("cpu %.3f\n", cpu_seconds());
  return 0;
}

int client(std::uint16_t port, std::uint64_t bytes, std::size_t streams, std::size_t connections) {
  auto rt = async::Runtime::create({.worker_threads = g_workers}).value();
  auto tls = crypto::make_client_tls_config(context(8), false).value();
  tls.alpn_protocols = {kAlpn};
  std::optional<Endpoint> ep =
      Endpoint::create(default_config(), std::nullopt, UdpDatagramSocket::bind({loopback()}).value(), *rt).value();
  const std::string name = crypto::endpoint_server_name(context(9)->public_key());
  double seconds = 0;
  std::uint64_t got = 0;
  std::string failure;
  rt->block_on([&]() -> asio::awaitable<void> {
    std::vector<Connection> conns;
    for (std::size_t i = 0; i < connections; ++i) {
      auto connecting = ep->connect(tls, loopback(port), name);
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
      conns.push_back(std::move(*conn));
    }
    const auto t0 = Clock::now();
    std::vector<async::JoinHandle<error::Result<std::uint64_t, std::string>>> fetches;
    for (std::size_t i = 0; i < streams; ++i) {
      fetches.push_back(async::spawn(bench::fetch(conns[i % connections], bytes), ep->placement()));
    }
    for (auto& f : fetches) {
      auto joined = f.join();
      auto r = co_await std::move(joined);
      bench::take_fetch_result(r, got, failure);
    }
    seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (auto& c : conns) c.close(0, "done");
    auto idle = ep->wait_idle();
    co_await std::move(idle);
  }());
  ep.reset();
  rt->shutdown();
  if (!failure.empty()) die(failure);
  std::printf("bytes %llu seconds %.3f cpu %.3f\n", static_cast<unsigned long long>(got), seconds, cpu_seconds());
  return got == bytes * streams ? 0 : 1;
}

int handshakes(double seconds) {
  // One worker: both ends share one core.
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  auto stls = crypto::make_server_tls_config(context(9), false).value();
  auto ctls = crypto::make_client_tls_config(context(8), false).value();
  stls.alpn_protocols = ctls.alpn_protocols = {kAlpn};
  auto ssock = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint server_addr = *ssock->ipv4_addr();
  std::optional<Endpoint> server = Endpoint::create(default_config(), stls, std::move(ssock), *rt).value();
  std::optional<Endpoint> cl =
      Endpoint::create(default_config(), std::nullopt, UdpDatagramSocket::bind({loopback()}).value(), *rt).value();
  const std::string name = crypto::endpoint_server_name(context(9)->public_key());
  std::uint64_t done = 0;
  double elapsed = 0;
  auto main = [&]() -> asio::awaitable<void> {
    async::spawn([](Endpoint ep) -> asio::awaitable<void> {
      for (;;) {
        auto acc = ep.accept();
        auto incoming = co_await std::move(acc);
        if (!incoming) co_return;
        auto connecting = std::move(*incoming).accept();
        if (!connecting) continue;
        async::spawn([](Connecting c) -> asio::awaitable<void> {
          auto est = c.established();
          auto conn = co_await std::move(est);
          if (!conn) co_return;
          auto closed = conn->closed();
          co_await std::move(closed);
        }(std::move(*connecting)));
      }
    }(*server));
    const auto t0 = Clock::now();
    while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      auto connecting = cl->connect(ctls, server_addr, name);
      if (!connecting) die(connecting.error().message());
      auto est = connecting->established();
      auto conn = co_await std::move(est);
      if (!conn) die(conn.error().message());
      conn->close(0, "");
      ++done;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    server->close(0, "");
    auto idle = cl->wait_idle();
    co_await std::move(idle);
  };
  rt->block_on(async::spawn(*rt, main()).join());
  cl.reset();
  server.reset();
  rt->shutdown();
  std::printf("handshakes %llu seconds %.3f\n", static_cast<unsigned long long>(done), elapsed);
  return 0;
}

// The CPU seconds of the worker thread of `rt` (a runtime of one worker), as that thread sees them.
double worker_cpu_seconds(async::Runtime& rt) {
  std::atomic<double> out{-1};
  async::spawn(rt, [](std::atomic<double>* out) -> asio::awaitable<void> {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    out->store(double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6);
    co_return;
  }(&out));
  while (out.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return out.load();
}

int silent(std::size_t getters, std::size_t requests, std::uint64_t bytes) {
  constexpr auto kWindow = std::chrono::seconds(5);
  auto srt = async::Runtime::create({.worker_threads = 1}).value();
  auto crt = async::Runtime::create({.worker_threads = 2}).value();
  auto stls = crypto::make_server_tls_config(context(9), false).value();
  auto ctls = crypto::make_client_tls_config(context(8), false).value();
  stls.alpn_protocols = ctls.alpn_protocols = {kAlpn};
  auto ssock = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint server_addr = *ssock->ipv4_addr();
  std::optional<Endpoint> server = Endpoint::create(default_config(), stls, std::move(ssock), *srt).value();
  async::spawn(*srt, [](Endpoint ep) -> asio::awaitable<void> {
    for (;;) {
      auto acc = ep.accept();
      auto incoming = co_await std::move(acc);
      if (!incoming) co_return;
      auto connecting = std::move(*incoming).accept();
      if (!connecting) continue;
      async::spawn([](Connecting c) -> asio::awaitable<void> {
        auto est = c.established();
        auto conn = co_await std::move(est);
        if (conn) {
          auto served = bench::serve_connection(std::move(*conn));
          co_await std::move(served);
        }
      }(std::move(*connecting)));
    }
  }(*server));
  EndpointConfig silent_config = default_config();
  silent_config.transport.stream_receive_window = 0;  // no credit: every answer stays unsent
  std::optional<Endpoint> fetcher =
      Endpoint::create(default_config(), std::nullopt, UdpDatagramSocket::bind({loopback()}).value(), *crt).value();
  // One address per getter: a server lets no single source hold more than its share of the slots.
  std::vector<Endpoint> quiet;
  for (std::size_t g = 0; g < getters; ++g) {
    const auto ip = asio::ip::make_address("127.0.1." + std::to_string(1 + g % 250));
    quiet.push_back(Endpoint::create(silent_config, std::nullopt, UdpDatagramSocket::bind({udp::Endpoint(ip, 0)}).value(), *crt)
                        .value());
  }
  const std::string name = crypto::endpoint_server_name(context(9)->public_key());
  auto connect = [&](Endpoint& ep) -> asio::awaitable<Connection> {
    auto connecting = ep.connect(ctls, server_addr, name);
    if (!connecting) die(connecting.error().message());
    auto est = connecting->established();
    auto conn = co_await std::move(est);
    if (!conn) die(conn.error().message());
    co_return std::move(*conn);
  };
  auto timed_fetch = [&](Connection conn) -> asio::awaitable<double> {
    const auto t0 = Clock::now();
    auto f = bench::fetch(conn, bytes);
    auto got = co_await std::move(f);
    if (!got || *got != bytes) die("the real fetch failed");
    co_return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto median_fetch = [&](Connection conn) -> asio::awaitable<double> {
    constexpr std::size_t kSamples = 7;
    std::vector<double> seconds;
    for (std::size_t i = 0; i < kSamples; ++i) {
      auto f = timed_fetch(conn);
      seconds.push_back(co_await std::move(f));
    }
    std::nth_element(seconds.begin(), seconds.begin() + kSamples / 2, seconds.end());
    co_return seconds[kSamples / 2];
  };
  double idle_cpu = 0, silent_cpu = 0, alone = 0, beside = 0;
  crt->block_on([&]() -> asio::awaitable<void> {
    auto c = connect(*fetcher);
    Connection real = co_await std::move(c);
    auto warm = timed_fetch(real);
    (void)co_await std::move(warm);
    // A fetch of this size takes a tenth of a second: one sample is mostly scheduling noise, so each
    // figure is the median of several.
    auto a = median_fetch(real);
    alone = co_await std::move(a);
    double cpu0 = worker_cpu_seconds(*srt);
    auto idle = async::sleep_for(async::Clock::real(), kWindow);
    co_await std::move(idle);
    idle_cpu = worker_cpu_seconds(*srt) - cpu0;
    std::vector<Connection> getters_conns;
    for (std::size_t g = 0; g < getters; ++g) {
      auto gc = connect(quiet[g]);
      getters_conns.push_back(co_await std::move(gc));
      for (std::size_t r = 0; r < requests; ++r) async::spawn(bench::fetch(getters_conns.back(), 1ull << 30));
    }
    auto settle = async::sleep_for(async::Clock::real(), std::chrono::seconds(1));
    co_await std::move(settle);
    cpu0 = worker_cpu_seconds(*srt);
    auto hold = async::sleep_for(async::Clock::real(), kWindow);
    co_await std::move(hold);
    silent_cpu = worker_cpu_seconds(*srt) - cpu0;
    auto b = median_fetch(real);
    beside = co_await std::move(b);
    for (auto& g : getters_conns) g.close(0, "done");
    real.close(0, "done");
    auto i1 = fetcher->wait_idle();
    co_await std::move(i1);
    for (auto& q : quiet) {
      auto i2 = q.wait_idle();
      co_await std::move(i2);
    }
  }());
  fetcher.reset();
  quiet.clear();
  server.reset();
  crt->shutdown();
  srt->shutdown();
  std::printf("silent getters %zu x %zu: server worker cpu %.3f s in %lld s idle, %.3f s in %lld s of silence; "
              "fetch of %llu bytes alone %.3f s, beside them %.3f s (medians of 7; ratio %.2f)\n",
              getters, requests, idle_cpu, static_cast<long long>(kWindow.count()), silent_cpu,
              static_cast<long long>(kWindow.count()), static_cast<unsigned long long>(bytes), alone, beside,
              beside / alone);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  platform::async::tune_allocator_for_transfers();  // as the program does
  bench::take_workers_flag(argc, argv, g_workers);
  if (argc > 1 && std::string(argv[1]) == "--driver-alone") {
    g_driver_alone = true;
    ++argv;
    --argc;
  }
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "server" && (argc == 2 || argc == 3)) return server(argc == 3 ? std::stoul(argv[2]) : 1);
  if (mode == "client" && argc >= 4 && argc <= 6) {
    const std::size_t streams = argc >= 5 ? std::stoul(argv[4]) : 1;
    const std::size_t connections = argc == 6 ? std::stoul(argv[5]) : 1;
    if (streams == 0 || connections == 0 || connections > streams) die("need 1 <= CONNECTIONS <= STREAMS");
    return client(static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoull(argv[3]), streams, connections);
  }
  if (mode == "handshakes" && argc == 3) return handshakes(std::stod(argv[2]));
  if (mode == "silent" && argc == 5) return silent(std::stoul(argv[2]), std::stoul(argv[3]), std::stoull(argv[4]));
  std::fprintf(stderr,
               "usage: kestrune_bench_quic [--workers N] [--driver-alone] server [CONNECTIONS] | client PORT BYTES "
               "[STREAMS [CONNECTIONS]] | handshakes SECONDS | silent GETTERS REQUESTS BYTES\n");
  return 2;
}

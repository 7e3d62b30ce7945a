// Incoming connections per second through a protocol router with one trivial handler, against a
// plain loop over Endpoint::accept that awaits each handshake in a task of its own.
//
//   kestrune_bench_router server router|plain   prints "ADDR <device id> <IPv4 port>", serves until killed
//   kestrune_bench_router client <device id> <port> <connections> <in flight>
//       connects and closes <connections> times with <in flight> at once; prints
//       "connections N seconds S failed F"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <set>

#include "corvane/socket/addr_conv.h"
#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using corvane::AcceptError;
using corvane::Connection;
using corvane::Endpoint;
using platform::error::Result;

// Both sides must use the same string: the server accepts and routes on it, and the client names
// it in each connect.
constexpr const char* kAlpn = "kestrune/bench/1";

// The server passes kAlpn here; the client passes an empty list, as it only dials out.
corvane::EndpointBuilder builder(std::vector<std::string> alpns) {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  namespace ip = corvane::socket::transports::ip;
  // Binds to loopback addresses only, so the figures never include a real network.
  b.transports = {{ip::IpTransportConfig(ip::IpTransportConfig::V4{{asio::ip::make_address_v4("127.0.0.1"), 8}, 0, true, false})},
                  {ip::IpTransportConfig(ip::IpTransportConfig::V6{{asio::ip::make_address_v6("::1"), 128}, 0, 0, true, false})}};
  b.port_mapping_disabled = true;
  b.accepted_alpns = std::move(alpns);
  return b;
}

// Finishes at once with success; the connection is a by-value parameter, so it is released along
// with the coroutine.
asio::awaitable<Result<void, AcceptError>> drop(Connection) { co_return Result<void, AcceptError>{}; }

class Trivial final : public corvane::protocol::ProtocolHandler {
 public:
  std::string debug() const override { return "Trivial"; }
  // Not a coroutine itself: it moves the connection into drop(), whose frame then holds nothing of
  // this handler.
  asio::awaitable<Result<void, AcceptError>> accept(Connection c) const override { return drop(std::move(c)); }
};

// Takes the Accepting by value so that this task owns it once plain_loop has gone on to the next
// one. The result is discarded, so a failed handshake ends just this task.
asio::awaitable<void> handshake(corvane::Accepting accepting) {
  auto op = accepting.established();
  (void)co_await std::move(op);
}

asio::awaitable<void> plain_loop(Endpoint ep) {
  for (;;) {
    auto op = ep.accept();
    auto incoming = co_await std::move(op);
    if (!incoming) co_return;
    auto accepting = std::move(*incoming).accept();
    // A task per handshake lets the loop return to accept() without waiting for the peer. An
    // attempt whose accept() fails is skipped and the loop goes on.
    if (accepting) async::spawn(handshake(std::move(*accepting)), ep.socket_handle()->quic().placement());
  }
}

int run_server(async::Runtime& rt, bool router) {
  auto ep = rt.block_on(builder({kAlpn}).bind(rt)).value();
  std::optional<corvane::protocol::ProtocolRouter> r;
  if (router) {
    corvane::protocol::ProtocolRouterBuilder b(ep);
    b.add_handler(kAlpn, std::make_unique<Trivial>());
    // The builder is passed as a parameter rather than captured, so it lives in the coroutine's
    // own frame.
    r = rt.block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
      co_return std::move(b).spawn();
    }(std::move(b)));
  } else {
    async::spawn(rt, plain_loop(ep));
  }
  // Waits at most 200 x 10 ms = 2 s for an address to appear, then goes on regardless.
  for (int i = 0; i < 200 && ep.addr().addrs.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::uint16_t port = 0;
  for (const auto& s : ep.bound_sockets())
    if (s.address().is_v4()) port = s.port();
  // std::endl flushes, which matters because the process never gets to a normal exit and a reader
  // on a pipe needs this line to start the client.
  std::cout << "ADDR " << ep.id().display() << " " << port << std::endl;
  // Never returns, which keeps `ep` and `r` alive; main's shutdown is reached only in the other
  // modes.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

asio::awaitable<void> connector(Endpoint ep, corvane::EndpointAddr target, std::shared_ptr<std::atomic<int>> left,
                                std::shared_ptr<std::atomic<int>> failed) {
  // fetch_sub returns the value before the subtraction, so exactly the initial count of attempts
  // is made. With 3 left and two connectors, the calls yield 3, 2, 1, then 0 and -1, which stop
  // them; the counter must therefore be signed.
  while (left->fetch_sub(1) > 0) {
    auto op = ep.connect(target, kAlpn);
    auto conn = co_await std::move(op);
    if (!conn) {
      // Only the first failure is printed, though all are counted. A failed attempt has used up
      // its turn and is not retried.
      if (failed->fetch_add(1) == 0) std::cerr << "connect failed: " << platform::error::error_report(conn.error()) << std::endl;
      continue;
    }
    conn->close(0, "done");
  }
}

int run_client(async::Runtime& rt, const char* id, int port, int n, int in_flight) {
  std::set<corvane::SocketAddr> direct{corvane::socket::from_udp_endpoint(
      platform::udp::Endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port)))};
  auto target = corvane::EndpointAddr::from_parts(corvane::PublicKey::from_str(id).value(), std::nullopt, direct);
  auto ep = rt.block_on(builder({}).bind(rt)).value();
  auto left = std::make_shared<std::atomic<int>>(n);
  auto failed = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<async::JoinHandle<void>> workers;
  // All connectors are spawned before the first join, so they run concurrently.
  for (int i = 0; i < in_flight; ++i) workers.push_back(async::spawn(rt, connector(ep, target, left, failed)));
  for (auto& w : workers) (void)rt.block_on(w.join());
  // Read before ep.close(), so the endpoint's teardown stays out of the time.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // `n` counts attempts, failures included: 10 attempts with 2 failures print "connections 10" and
  // "failed 2".
  std::cout << "connections " << n << " seconds " << secs << " failed " << failed->load() << std::endl;
  rt.block_on(ep.close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // One worker thread in either server mode, so router and plain loop are compared on equal terms.
  auto rt = async::Runtime::create({.worker_threads = 1}).value();
  // Stays 2 when the arguments match neither mode and the usage text is printed.
  int code = 2;
  // Any second word other than "router" selects the plain loop.
  if (argc >= 3 && std::strcmp(argv[1], "server") == 0) code = run_server(*rt, std::strcmp(argv[2], "router") == 0);
  else if (argc >= 6 && std::strcmp(argv[1], "client") == 0)
    code = run_client(*rt, argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  else std::cerr << "usage: kestrune_bench_router server router|plain | client <device id> <port> <n> <in flight>\n";
  rt->shutdown();
  return code;
}

// The peer program of the protocol router's namespace tests (and of its benchmark).
//
//   router_peer serve
//       Binds an endpoint (relays disabled) and serves it through a protocol router with these
//       handlers: kestrune/test-echo/1 echoes one bidirectional stream; kestrune/test-hold/1 holds
//       its connection until the peer closes it; kestrune/test-fail/1 fails its accept;
//       kestrune/test-throw/1 throws from its accept. After the spawn the endpoint also accepts
//       kestrune/test-none/1, which has no handler. Prints, one line each, flushed:
//         ADDR <address JSON>   once bound
//         HELD <n>              each time the number of held connections reaches a new maximum
//         SHUTDOWN <handler>    when a handler's shutdown runs
//         ENDED                 once the router has stopped (then it exits 0)
//       The router's events (target corvane::protocol) go to standard output when
//       ROUTER_PEER_LOG holds a filter.
//   router_peer connect <address JSON> <alpn> <bytes> [--hold-ms N]
//       Connects, moves <bytes> through the echo (0: none), waits N ms or until the peer closes the
//       connection, whichever comes first, closes with code 0. Prints
//       "OK", or "ERR <report's first line>" and exits 1.
//   router_peer flood <address JSON> <n>
//       Starts <n> connects with kestrune/test-hold/1 at once, each bounded by 3 s; prints
//       "CONNECTED <k>" with the number that got through, then closes them all.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/signal/address_code.h"
#include "corvane/endpoint.h"
#include "corvane/protocol/protocol_router.h"
#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/log/setup.h"

namespace {

namespace async = platform::async;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using corvane::AcceptError;
using corvane::Connection;
using corvane::Endpoint;
using platform::error::Result;

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;  // flushed: the test reads it while we run
}

corvane::EndpointBuilder builder() {
  corvane::EndpointBuilder b;
  b.set_default_crypto_provider();
  return b;
}

enum class Role { Echo, Hold, Fail, Throw };

struct Held {
  std::atomic<int> now{0};
  std::atomic<int> max{0};
};

asio::awaitable<Result<void, AcceptError>> serve(Role role, std::shared_ptr<Held> held, Connection conn) {
  switch (role) {
    case Role::Echo: {
      auto streams = co_await conn.accept_bi();
      if (streams) {
        auto& [send, recv] = *streams;
        auto all = co_await recv.read_to_end(std::size_t{1} << 30);
        if (all) {
          (void)co_await send.write_all(*all);
          (void)send.finish();
        }
      }
      (void)co_await conn.wait_closed();
      co_return Result<void, AcceptError>{};
    }
    case Role::Hold: {
      const int n = ++held->now;
      for (int m = held->max.load(); n > m;)
        if (held->max.compare_exchange_weak(m, n)) say("HELD " + std::to_string(n));
      (void)co_await conn.wait_closed();
      --held->now;
      co_return Result<void, AcceptError>{};
    }
    case Role::Fail:
      co_return tl::unexpected(AcceptError::not_allowed());
    case Role::Throw:
      throw std::runtime_error("handler broke");
  }
  co_return Result<void, AcceptError>{};
}

asio::awaitable<void> announce_shutdown(std::string name) {
  say("SHUTDOWN " + name);
  co_return;
}

class PeerHandler final : public corvane::protocol::ProtocolHandler {
 public:
  PeerHandler(std::string name, Role role, std::shared_ptr<Held> held)
      : name_(std::move(name)), role_(role), held_(std::move(held)) {}
  std::string debug() const override { return "PeerHandler(" + name_ + ")"; }
  asio::awaitable<Result<void, AcceptError>> accept(Connection connection) const override {
    return serve(role_, held_, std::move(connection));
  }
  asio::awaitable<void> shutdown() const override { return announce_shutdown(name_); }

 private:
  std::string name_;
  Role role_;
  std::shared_ptr<Held> held_;
};

int run_serve(async::Runtime& rt) {
  auto ep = rt.block_on(builder().bind(rt));
  if (!ep) {
    say("ERR bind " + platform::error::error_report(ep.error()));
    return 1;
  }
  for (int i = 0; i < 200 && ep->addr().addrs.empty(); ++i) std::this_thread::sleep_for(10ms);
  auto held = std::make_shared<Held>();
  corvane::protocol::ProtocolRouterBuilder b(*ep);
  b.add_handler("kestrune/test-echo/1", std::make_unique<PeerHandler>("echo", Role::Echo, held));
  b.add_handler("kestrune/test-hold/1", std::make_unique<PeerHandler>("hold", Role::Hold, held));
  b.add_handler("kestrune/test-fail/1", std::make_unique<PeerHandler>("fail", Role::Fail, held));
  b.add_handler("kestrune/test-throw/1", std::make_unique<PeerHandler>("throw", Role::Throw, held));
  auto alpns = b.alpns();
  alpns.push_back("kestrune/test-none/1");
  auto router = rt.block_on([](corvane::protocol::ProtocolRouterBuilder b) -> asio::awaitable<corvane::protocol::ProtocolRouter> {
    co_return std::move(b).spawn();
  }(std::move(b)));
  (void)ep->set_alpns(alpns);
  say("ADDR " + core::signal::endpoint_addr_json(ep->addr()));
  while (!router.is_shut_down()) std::this_thread::sleep_for(5ms);
  rt.block_on(router.shutdown());  // the task's end, after its token
  say("ENDED");
  return 0;
}

std::optional<corvane::EndpointAddr> parse(const char* json) {
  auto parsed = core::signal::parse_endpoint_addr_json(json);
  if (!parsed) {
    say("ERR parse " + parsed.error().message());
    return std::nullopt;
  }
  return *parsed;
}

int run_connect(async::Runtime& rt, int argc, char** argv) {
  if (argc < 5) return 2;
  auto target = parse(argv[2]);
  if (!target) return 2;
  const std::string alpn = argv[3];
  const std::size_t bytes = std::stoull(argv[4]);
  auto hold = 0ms;
  if (argc >= 7 && std::strcmp(argv[5], "--hold-ms") == 0) hold = std::chrono::milliseconds(std::stoll(argv[6]));
  auto ep = rt.block_on(builder().bind(rt)).value();
  auto conn = rt.block_on(async::timeout(async::Clock::real(), 5s, ep.connect(*target, alpn)));
  int code = 1;
  if (!conn) {
    say("ERR connect did not complete in time");
  } else if (!*conn) {
    const std::string report = platform::error::error_report(conn->error());
    say("ERR " + report.substr(0, report.find('\n')));
  } else {
    bool ok = true;
    if (bytes > 0) {
      std::vector<std::uint8_t> data(bytes);
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
      auto back = rt.block_on([](Connection c, std::vector<std::uint8_t> data) -> asio::awaitable<bool> {
        auto s = co_await c.open_bi();
        if (!s) co_return false;
        auto& [send, recv] = *s;
        if (!co_await send.write_all(data)) co_return false;
        (void)send.finish();
        auto r = co_await recv.read_to_end(data.size() + 1);
        co_return r && *r == data;
      }(**conn, std::move(data)));
      ok = back;
    }
    if (hold > 0ms) (void)rt.block_on(async::timeout(async::Clock::real(), hold, (**conn).wait_closed()));
    say(ok ? "OK" : "ERR echo mismatch");
    code = ok ? 0 : 1;
    (**conn).close(0, "done");
  }
  rt.block_on(ep.close());
  return code;
}

int run_flood(async::Runtime& rt, int argc, char** argv) {
  if (argc < 4) return 2;
  auto target = parse(argv[2]);
  if (!target) return 2;
  const int n = std::stoi(argv[3]);
  auto ep = rt.block_on(builder().bind(rt)).value();
  std::vector<async::JoinHandle<Result<Result<Connection, corvane::ConnectError>, async::Elapsed>>> attempts;
  for (int i = 0; i < n; ++i)
    attempts.push_back(async::spawn(rt, async::timeout(async::Clock::real(), 3s, ep.connect(*target, "kestrune/test-hold/1"))));
  std::vector<Connection> conns;
  for (auto& a : attempts) {
    auto r = rt.block_on(a.join());
    if (r && *r && **r) conns.push_back(std::move(***r));
  }
  say("CONNECTED " + std::to_string(conns.size()));
  for (auto& c : conns) c.close(0, "done");
  rt.block_on(ep.close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: router_peer serve | connect <address JSON> <alpn> <bytes> [--hold-ms N] | flood <address JSON> <n>\n";
    return 2;
  }
  platform::log::init_from_environment("ROUTER_PEER_LOG");
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  int code = 2;
  if (std::strcmp(argv[1], "serve") == 0) code = run_serve(*rt);
  else if (std::strcmp(argv[1], "connect") == 0) code = run_connect(*rt, argc, argv);
  else if (std::strcmp(argv[1], "flood") == 0) code = run_flood(*rt, argc, argv);
  rt->shutdown();
  return code;
}

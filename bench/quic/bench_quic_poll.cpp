// The endpoint's scheduling cost as the number of connections grows, in the sans-I/O core alone:
// a client and a server endpoint joined by handing each datagram straight to the other side, with N
// established connections that do nothing. Measured inside the server endpoint's calls:
//
//   kestrune_bench_quic_poll [N...]   one line per N (default 1 1000 10000):
//     "poll idle N empty_poll_ns E turn_ns T rotating_turn_ns R server_bytes_per_connection B"
//
// empty_poll_ns: one poll for a datagram plus one look at the next deadline while nothing is due;
// turn_ns: one connection among the N exchanges a PING and its ACK, and the server takes the
// datagram in, polls out what it owes, looks at the deadline and runs its timers, as a driver turn
// does. Both should stay flat as N grows. rotating_turn_ns: the same turn by a different connection
// each time, which adds the cache misses of a connection's state that was not touched for a while. server_bytes_per_connection: the heap an idle established
// server connection holds (measured once the clients' side is gone), its fixed state.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <optional>
#include <string>
#include <vector>

#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/endpoint.h"
#include "quic_bench_support.h"

namespace {

using namespace platform::quic;
using Clock = std::chrono::steady_clock;

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) { return bench::seeded_tls_context(fill); }

Endpoint::RandomSource random_source(std::uint64_t state) { return bench::seeded_random_source(state); }

PeerAddress address(std::uint8_t host, std::uint16_t port) { return bench::loopback_peer(host, port); }

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kestrune_bench_quic_poll: %s\n", what);
  std::exit(1);
}

// Idle connections stay idle: no keep-alive, no path MTU probes, an idle timeout beyond the run.
ConnectionConfig quiet_config() {
  ConnectionConfig c;
  c.idle_timeout = std::chrono::hours(1);
  c.mtu_discovery = false;
  return c;
}

struct World {
  Endpoint client{quiet_config(), random_source(1)};
  Endpoint server{quiet_config(), random_source(2)};
  const PeerAddress caddr = address(1, 5000), saddr = address(2, 443);
  Instant now{};
  Bytes buffer;

  World() {
    auto sctx = context(9);
    auto stls = crypto::make_server_tls_config(sctx, false).value();
    auto ctls = crypto::make_client_tls_config(context(8), false).value();
    stls.alpn_protocols = ctls.alpn_protocols = {"bench/1"};
    server.set_server_config(stls);
    // Every client comes from one address and handshakes in bursts of 64: the default bounds on
    // incoming connections would refuse most of them, and what is measured here is the polling.
    platform::quic::IncomingLimits unbounded;
    unbounded.max_connections = unbounded.max_handshakes = unbounded.max_handshakes_per_ip =
        unbounded.max_connections_per_source = 1'000'000;
    server.set_incoming_limits(unbounded);
    client_tls = ctls;
    server_name = crypto::endpoint_server_name(sctx->public_key());
  }

  // Moves every datagram across until neither side has anything more to send now.
  void exchange() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto t = client.poll_transmit(now)) {
        server.receive(caddr, t->contents, now);
        moved = true;
      }
      while (auto t = server.poll_transmit(now)) {
        client.receive(saddr, t->contents, now);
        moved = true;
      }
    }
  }

  // Lets time pass in small steps, running both sides' timers.
  void settle(Duration d) {
    const Instant until = now + d;
    while (now < until) {
      now += std::chrono::milliseconds(5);
      client.on_timeout(now);
      server.on_timeout(now);
      exchange();
    }
  }

  crypto::TlsClientConfig client_tls;
  std::string server_name;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void run(std::size_t n) {
  World w;
  const std::size_t heap_before = heap_in_use();
  std::vector<ConnectionHandle> clients;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(w.client.connect(w.client_tls, w.server_name, w.saddr, w.now));
    if (clients.size() % 64 == 0 || i + 1 == n) w.exchange();
  }
  w.settle(std::chrono::milliseconds(200));
  while (w.server.accept()) {
  }
  for (ConnectionHandle h : clients) {
    const Connection* c = w.client.connection(h);
    if (!c || !c->is_established()) die("a connection did not establish");
  }
  if (w.server.connection_count() != n) die("the server lost a connection");
  w.settle(std::chrono::milliseconds(200));

  // Empty polls: nothing is due and nothing is ready.
  // Each measurement runs for a fixed count or two seconds, whichever ends first.
  const auto budget = std::chrono::seconds(2);
  int empty_rounds = 0;
  auto t0 = Clock::now();
  for (; empty_rounds < 200000 && Clock::now() - t0 < budget; ++empty_rounds) {
    w.buffer.clear();
    if (w.server.poll_transmit_into(w.now, w.buffer)) die("an idle server sent something");
    if (auto d = w.server.next_deadline(); d && *d <= w.now) die("an idle server had a deadline due");
  }
  const double empty_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / empty_rounds;

  // Turns: a connection pings; the server takes it in, runs the timers that came due (the delayed
  // ACKs of earlier turns) and sends what it owes. `stride` 0: always the same connection, the one
  // ready connection among n idle ones (what the endpoint's own bookkeeping costs as n grows);
  // stride 1: a different connection each turn, whose state is then no longer in the cache.
  std::vector<Bytes> in, out;
  const auto turn = [&](std::size_t stride) {
    int turns = 0;
    Clock::duration spent{};
    for (int i = 0; i < 20000 && spent < budget; ++i, ++turns) {
      w.now += std::chrono::milliseconds(1);
      Connection* c = w.client.connection(clients[(static_cast<std::size_t>(i) * stride) % n]);
      if (!c || !c->ping_path(0)) die("ping refused");
      in.clear();
      out.clear();
      while (auto t = w.client.poll_transmit(w.now)) in.push_back(std::move(t->contents));
      const auto s0 = Clock::now();
      for (Bytes& d : in) w.server.receive(w.caddr, d, w.now);
      if (auto d = w.server.next_deadline(); d && *d <= w.now) w.server.on_timeout(w.now);
      while (auto r = w.server.poll_transmit(w.now)) out.push_back(std::move(r->contents));
      (void)w.server.next_deadline();
      spent += Clock::now() - s0;
      for (Bytes& r : out) w.client.receive(w.saddr, r, w.now);
      w.client.on_timeout(w.now);
    }
    return std::chrono::duration<double, std::nano>(spent).count() / turns;
  };
  const double turn_ns = turn(0);
  const double rotating_ns = turn(1);
  // The clients' side goes away without a word; the server's connections stay (idle for an hour).
  for (ConnectionHandle h : clients)
    if (Connection* c = w.client.connection(h)) c->abandon();
  w.client.on_timeout(w.now);
  (void)w.client.take_reaped();
  const double per_connection =
      (static_cast<double>(heap_in_use()) - static_cast<double>(heap_before)) / static_cast<double>(n);
  std::printf("poll idle %zu empty_poll_ns %.0f turn_ns %.0f rotating_turn_ns %.0f server_bytes_per_connection %.0f\n",
              n, empty_ns, turn_ns, rotating_ns, per_connection);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> ns;
  for (int i = 1; i < argc; ++i) ns.push_back(std::strtoull(argv[i], nullptr, 10));
  if (ns.empty()) ns = {1, 1000, 10000};
  for (std::size_t n : ns) run(n);
  return 0;
}

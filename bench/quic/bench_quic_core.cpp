// The sans-I/O core alone, in one process: a client and a server endpoint with the device transport
// defaults, joined by handing each datagram straight to the other side (no sockets, no loss; the
// clock is the real one). The server sends BYTES on one stream; the time spent inside each side's
// endpoint calls is measured separately:
//
//   kestrune_bench_quic_core [BYTES]   prints "bytes N packets P sender_ns_per_packet S
//                                      receiver_ns_per_packet R sender_gbps G receiver_gbps H"
//
// sender: polling transmits of the server (building and sealing packets) and its ACK processing;
// receiver: the client's receives (routing, opening, frames, reassembly) and its ACKs, plus reading
// the stream out.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string>

#include "corvane/quic_transport_config.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/endpoint.h"
#include "quic_bench_support.h"

namespace {

using namespace platform::quic;
using Clock = std::chrono::steady_clock;

// The transport configuration every device connection runs with.
ConnectionConfig default_config() { return corvane::default_quic_transport_config()->connection; }

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) { return bench::seeded_tls_context(fill); }

Endpoint::RandomSource random_source(std::uint64_t state) { return bench::seeded_random_source(state); }

PeerAddress address(std::uint8_t host, std::uint16_t port) { return bench::loopback_peer(host, port); }

// Time spent in the calls `f` makes, accumulated.
struct Meter {
  Clock::duration spent{};
  template <class F>
  auto operator()(F&& f) {
    const auto t0 = Clock::now();
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      spent += Clock::now() - t0;
    } else {
      auto r = f();
      spent += Clock::now() - t0;
      return r;
    }
  }
  double seconds() const { return std::chrono::duration<double>(spent).count(); }
};

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "kestrune_bench_quic_core: %s\n", what);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  const PeerAddress caddr = address(1, 5000), saddr = address(2, 443);
  Endpoint client(default_config(), random_source(1));
  Endpoint server(default_config(), random_source(2));
  auto sctx = context(9);
  auto stls = crypto::make_server_tls_config(sctx, false).value();
  auto ctls = crypto::make_client_tls_config(context(8), false).value();
  stls.alpn_protocols = ctls.alpn_protocols = {"bench/1"};
  server.set_server_config(stls);
  const ConnectionHandle ch = client.connect(ctls, crypto::endpoint_server_name(sctx->public_key()), saddr, Clock::now());
  std::optional<ConnectionHandle> sh;

  Meter sender, receiver;
  std::uint64_t packets = 0, sent = 0, got = 0;
  std::optional<std::uint64_t> sstream, cstream;
  const Bytes block(1 << 20, 0x5a);
  Bytes sink;
  std::vector<Bytes> batch(64);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (got < bytes) {
    if (Clock::now() > deadline) die("no progress");
    Instant now = Clock::now();
    client.on_timeout(now);
    server.on_timeout(now);
    while (auto t = receiver([&] { return client.poll_transmit(now); })) {
      sender([&] { server.receive(caddr, t->contents, now); });  // the handshake, then ACKs
      client.recycle(std::move(t->contents));
    }
    if (!sh) sh = server.accept();
    Connection* sc = sh ? server.connection(*sh) : nullptr;
    Connection* cc = client.connection(ch);
    if (!sc || !cc) continue;
    if (!sstream && sc->is_established()) sstream = sc->open_stream(true);
    if (sstream) {
      // Keep a few MiB queued, as the driver's send window does.
      while (sent < bytes && sc->send_buffered(*sstream) < (8u << 20)) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - sent, block.size()));
        sender([&] { sc->write(*sstream, std::span(block).first(n)); });
        sent += n;
        if (sent == bytes) sc->finish(*sstream);
      }
    }
    now = Clock::now();
    // As the driver does: up to 64 datagrams per turn, each copied into a batch buffer and its own
    // buffer handed back at once.
    std::size_t used = 0;
    while (used < batch.size())
      if (auto t = sender([&] { return server.poll_transmit(now); })) {
        batch[used++].assign(t->contents.begin(), t->contents.end());
        server.recycle(std::move(t->contents));
      } else {
        break;
      }
    for (std::size_t i = 0; i < used; ++i) {
      receiver([&] { client.receive(saddr, batch[i], now); });
      ++packets;
    }
    if (!cstream) cstream = cc->accept_stream(true);
    if (cstream) {
      receiver([&] {
        for (;;) {
          sink.clear();
          const std::size_t n = cc->read(*cstream, sink, 1 << 20);
          got += n;
          if (n == 0) break;
        }
      });
    }
  }
  const double s = sender.seconds(), r = receiver.seconds();
  std::printf("bytes %llu packets %llu sender_ns_per_packet %.0f receiver_ns_per_packet %.0f sender_gbps %.2f "
              "receiver_gbps %.2f\n",
              static_cast<unsigned long long>(got), static_cast<unsigned long long>(packets), s / packets * 1e9,
              r / packets * 1e9, got / s / 1e9, got / r / 1e9);
  return 0;
}

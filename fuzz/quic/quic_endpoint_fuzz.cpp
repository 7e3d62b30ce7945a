// A server endpoint and its connections driven by a sequence of steps on a virtual clock. A real
// client endpoint (at address 0) gives the fuzzer decryptable packets: its handshake, streams and
// 1-RTT packets whose frames the input chooses; beside it the input sends raw datagrams and hand-made
// Initials from two other addresses, replays the client's datagrams from a third, and moves time.
// After every step: the server never sent more than three times what it received to an address no
// handshake validated, its connections hold bounded state, and no deadline is left in the past once
// the timers ran.
//
// Input: steps, each one opcode byte and the bytes it takes (see `Step`).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/assert.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/endpoint.h"
#include "support/quic/client_initial.h"
#include "support/quic/connection_test_access.h"

namespace {

using namespace platform::quic;

enum Step : std::uint8_t {
  kExchange,      // all the client has to send reaches the server, and back, a few rounds
  kAdvance,       // time moves on by 1 ms to 65 s (one byte, exponential), timers run
  kClientFrames,  // the client queues a length byte and that many bytes as one frame, sends it
  kClientStream,  // the client opens a stream (or uses its last) and writes a length byte's worth
  kRawDatagram,   // from address 2 or 3: a length (two bytes) and that many bytes
  kInitial,       // from address 2 or 3: a hand-made Initial, dcid byte and frames (length byte)
  kGarbled,       // the client's next datagram with one byte flipped (position, mask)
  kMigrated,      // the client's next datagram arrives from address 1
  kReconnect,     // the client opens a new connection
  kSteps
};

PeerAddress address(std::uint8_t n) {
  PeerAddress p;
  p.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, static_cast<std::uint8_t>(n + 1)};
  p.port = static_cast<std::uint16_t>(4000 + n);
  return p;
}
const PeerAddress kServer = [] {
  PeerAddress p = address(0);
  p.ip[15] = 100;
  p.port = 443;
  return p;
}();

Endpoint::RandomSource seeded(std::uint64_t state) {
  return [state](std::span<std::uint8_t> out) mutable {
    for (auto& b : out) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      b = static_cast<std::uint8_t>(state >> 56);
    }
  };
}

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}

struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  Bytes take(std::size_t want) {
    const std::size_t k = std::min(want, n);
    Bytes b(p, p + k);
    p += k;
    n -= k;
    return b;
  }
};

ConnectionConfig config() {
  ConnectionConfig c;
  c.max_datagram_frame_size = 1200;
  c.max_concurrent_paths = 4;
  c.nat_traversal_limit = 4;
  return c;
}

struct World {
  Endpoint server{config(), seeded(2)};
  Endpoint client{config(), seeded(1)};
  crypto::TlsClientConfig client_tls;
  std::string server_name;
  Instant now{};
  ConnectionHandle client_conn = 0;
  std::optional<std::uint64_t> stream;
  std::size_t attempts = 0;  // connection attempts that could have made a server connection
  std::vector<ConnectionHandle> accepted;
  // Per address: bytes received from it and sent to it by the server.
  std::map<std::uint8_t, std::pair<std::uint64_t, std::uint64_t>> traffic;

  World() {
    auto sctx = context(9);
    auto sc = crypto::make_server_tls_config(sctx, false).value();
    auto cc = crypto::make_client_tls_config(context(8), false).value();
    sc.alpn_protocols = cc.alpn_protocols = {"fuzz/1"};
    server.set_server_config(sc);
    client_tls = cc;
    server_name = crypto::endpoint_server_name(sctx->public_key());
    reconnect();
  }

  void reconnect() {
    client_conn = client.connect(client_tls, server_name, kServer, now);
    stream.reset();
    ++attempts;
  }

  void to_server(std::uint8_t from, Bytes d) {
    traffic[from].first += d.size();
    server.receive(address(from), d, now);
    while (auto h = server.accept()) accepted.push_back(*h);
  }

  // What the server sends goes to the client when it is for address 0 or 1; the rest is dropped.
  void drain_server(bool deliver) {
    while (auto t = server.poll_transmit(now)) {
      for (std::uint8_t a = 0; a < 4; ++a) {
        if (t->destination == address(a)) {
          traffic[a].second += t->contents.size();
          if (deliver && a < 2) client.receive(kServer, t->contents, now);
        }
      }
    }
  }

  std::optional<Bytes> client_datagram() {
    auto t = client.poll_transmit(now);
    if (!t) return std::nullopt;
    return std::move(t->contents);
  }

  void exchange(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      while (auto d = client_datagram()) to_server(0, std::move(*d));
      drain_server(true);
    }
  }

  void timers() {
    client.on_timeout(now);
    server.on_timeout(now);
    drain_server(true);
  }

  void step(Input& in) {
    switch (in.byte() % kSteps) {
      case kExchange: exchange(3); break;
      case kAdvance: {
        const std::uint8_t b = in.byte();
        now += std::chrono::microseconds(1000ull << (b % 17));
        timers();
        break;
      }
      case kClientFrames: {
        Bytes frame = in.take(in.byte() % 96 + 1);
        if (Connection* c = client.connection(client_conn); c && c->is_established())
          ConnectionTestAccess::queue_raw(*c, std::move(frame));
        exchange(1);
        break;
      }
      case kClientStream: {
        const std::size_t n = std::size_t{in.byte()} * 64;
        if (Connection* c = client.connection(client_conn); c && c->is_established()) {
          if (!stream) stream = c->open_stream(true);
          if (stream) c->write(*stream, Bytes(n, 0x5a));
        }
        exchange(1);
        break;
      }
      case kRawDatagram: {
        const std::uint8_t from = 2 + in.byte() % 2;
        std::size_t len = in.byte();
        len = len << 8 | in.byte();
        to_server(from, in.take(len % 1500 + 1));
        drain_server(false);
        break;
      }
      case kInitial: {
        const std::uint8_t from = 2 + in.byte() % 2;
        Bytes dcid(8, in.byte());
        Bytes frames = in.take(in.byte());
        to_server(from, testing::client_initial(*ConnectionId::from(dcid), *ConnectionId::from(Bytes{1, 2, 3, 4}),
                                                frames));
        ++attempts;
        drain_server(false);
        break;
      }
      case kGarbled: {
        const std::uint8_t at = in.byte(), mask = in.byte();
        if (auto d = client_datagram()) {
          (*d)[at % d->size()] ^= mask | 1;
          to_server(0, std::move(*d));
          drain_server(true);
        }
        break;
      }
      case kMigrated:
        if (auto d = client_datagram()) {
          to_server(1, std::move(*d));
          drain_server(true);
        }
        break;
      case kReconnect:
        if (attempts < 16) reconnect();
        exchange(1);
        break;
    }
  }

  void check() {
    // Addresses 2 and 3 never complete a handshake: what goes to them is bounded by what came.
    for (std::uint8_t a = 2; a < 4; ++a)
      KESTRUNE_ASSERT(traffic[a].second <= 3 * traffic[a].first, "anti-amplification towards an unvalidated address");
    KESTRUNE_ASSERT(server.connection_count() <= attempts, "a server connection per client attempt at most");
    for (ConnectionHandle h : accepted)
      if (const Connection* c = server.peek(h))
        KESTRUNE_ASSERT(ConnectionTestAccess::stream_records(*c) <= 2 * 100 + 1, "stream records within the limits");
    // Once the timers ran and everything due went out, nothing is due any more.
    server.on_timeout(now);
    drain_server(true);
    const auto d = server.next_deadline();
    KESTRUNE_ASSERT(!d || *d > now, "no deadline in the past");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  Input in{data, size};
  for (int steps = 0; !in.empty() && steps < 256; ++steps) {
    w.step(in);
    w.check();
  }
  return 0;
}

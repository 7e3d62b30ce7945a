// Stream reads that end abnormally (a reset, a close by either end, an idle timeout) while the
// stream still holds chunks an earlier read took whole: each read reports the end and writes nothing
// outside the bytes it reports, whatever buffer it was given.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "driver_pair.h"

namespace platform::quic::driver {
namespace {

namespace asio = boost::asio;
using async::spawn;

const char* const kRecvAlpn = "test/recv";

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "expected true: " #cond;    \
    co_return;                                   \
  }

std::uint8_t byte_at(std::uint64_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(seed + i * 7 + (i >> 10));
}

Bytes pattern(std::uint64_t from, std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = byte_at(from + i, seed);
  return b;
}

// Reads go into the front of a larger arena filled with a mark: a write beyond what a read reports
// shows as a changed mark, with or without a sanitizer. An earlier read's pieces lie within the
// largest buffer used, so the arena holds it twice.
constexpr std::size_t kBig = 256 * 1024;
constexpr std::uint8_t kMark = 0xEE;

struct Arena {
  Bytes mem = Bytes(2 * kBig, kMark);
  std::span<std::uint8_t> front(std::size_t n) { return std::span(mem).first(n); }
  // The first offset from `from` on that lost its mark, or none.
  std::optional<std::size_t> touched_from(std::size_t from) const {
    auto it = std::find_if(mem.begin() + static_cast<std::ptrdiff_t>(from), mem.end(),
                           [](std::uint8_t b) { return b != kMark; });
    if (it == mem.end()) return std::nullopt;
    return static_cast<std::size_t>(it - mem.begin());
  }
  void remark() { std::fill(mem.begin(), mem.end(), kMark); }
};

// A client and a server endpoint on loopback.
struct StreamPair {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  std::shared_ptr<const crypto::TlsContext> server_ctx = test::context(9);
  crypto::TlsClientConfig client_tls;
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  udp::Endpoint server_addr;

  explicit StreamPair(EndpointConfig config = {}) {
    auto sc = crypto::make_server_tls_config(server_ctx, false).value();
    client_tls = crypto::make_client_tls_config(test::context(8), false).value();
    sc.alpn_protocols = client_tls.alpn_protocols = {kRecvAlpn};
    const udp::Endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
    auto ss = UdpDatagramSocket::bind({lo}).value();
    server_addr = udp::from_ipv6_form(ss->local_addr().value());
    server = Endpoint::create(config, sc, std::move(ss), *rt).value();
    client = Endpoint::create(config, std::nullopt, UdpDatagramSocket::bind({lo}).value(), *rt).value();
  }
  ~StreamPair() {
    client.reset();
    server.reset();
    rt->shutdown();
  }

  asio::awaitable<std::pair<Connection, Connection>> connect() {
    auto op = test::connect_pair(*rt, *client, *server, client_tls, server_addr,
                                 crypto::endpoint_server_name(server_ctx->public_key()));
    co_return co_await std::move(op);
  }
};

asio::awaitable<void> pause_ms(int ms) {
  auto op = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(ms));
  co_await std::move(op);
}

enum class End { Reset, PeerClose, LocalClose, IdleTimeout };
enum class Point { BeforeAnyByte, InsideAPartlyFilledRead, AfterADeferredRead };

struct Case {
  End end;
  Point point;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  static const char* const ends[] = {"Reset", "PeerClose", "LocalClose", "IdleTimeout"};
  static const char* const points[] = {"BeforeAnyByte", "InsideAPartlyFilledRead", "AfterADeferredRead"};
  return std::string(ends[static_cast<int>(info.param.end)]) + points[static_cast<int>(info.param.point)];
}

class RecvStreamAbnormalEnd : public ::testing::TestWithParam<Case> {};

TEST_P(RecvStreamAbnormalEnd, ReadReportsTheEndAndWritesNothingOutsideItsBuffer) {
  const Case k = GetParam();
  EndpointConfig config;
  // Short enough for a test on the real clock, long beside the gaps between a row's steps.
  if (k.end == End::IdleTimeout) config.transport.idle_timeout = std::chrono::milliseconds(1500);
  StreamPair p(config);
  p.rt->block_on([](StreamPair& p, Case k) -> asio::awaitable<void> {
    auto cn = p.connect();
    auto ends = co_await std::move(cn);
    Connection c = ends.first;
    Connection s = ends.second;
    auto ou = c.open_uni();
    SendStream send = (co_await std::move(ou)).value();
    auto trigger = [&]() -> asio::awaitable<void> {
      switch (k.end) {
        case End::Reset: EXPECT_TRUE(send.reset(5).has_value()); break;
        case End::PeerClose: c.close(42, "bye"); break;
        case End::LocalClose: s.close(0, ""); break;
        case End::IdleTimeout:
          // Nothing more is sent: both ends fall quiet and time out.
          for (int i = 0; i < 500 && !s.close_reason(); ++i) {
            auto op = pause_ms(20);
            co_await std::move(op);
          }
          EXPECT_TRUE(s.close_reason().has_value());
          break;
      }
    };

    // Reads through a large buffer, which take whole chunks to copy after the driver's lock: the
    // stream keeps those pieces until its next read.
    const std::size_t first = 192 * 1024;
    const Bytes head = pattern(0, first, 1);
    auto w1 = send.write_all(head);
    EXPECT_TRUE((co_await std::move(w1)).has_value());
    auto au = s.accept_uni();
    RecvStream recv = (co_await std::move(au)).value();
    Arena arena;
    std::size_t at = 0;
    while (at < first) {
      auto rd = recv.read_at_least(arena.front(kBig), first - at);
      auto n = co_await std::move(rd);
      CO_ASSERT_TRUE(n.has_value() && n->has_value() && **n > 0);
      EXPECT_EQ(Bytes(arena.mem.begin(), arena.mem.begin() + static_cast<std::ptrdiff_t>(**n)), pattern(at, **n, 1));
      at += **n;
    }
    arena.remark();

    std::size_t small = 1024;
    if (k.point == Point::AfterADeferredRead) {
      // A read that itself takes a whole chunk; the read after it gets a far smaller buffer.
      const std::size_t more = 2000;
      const Bytes run = pattern(at, more, 1);
      auto w = send.write_all(run);
      EXPECT_TRUE((co_await std::move(w)).has_value());
      auto rd = recv.read_full(arena.front(more));
      auto n = co_await std::move(rd);
      CO_ASSERT_TRUE(n.has_value() && n->has_value());
      EXPECT_EQ(Bytes(arena.mem.begin(), arena.mem.begin() + static_cast<std::ptrdiff_t>(**n)), pattern(at, **n, 1));
      arena.remark();
      small = 100;
    }

    std::optional<async::JoinHandle<error::Result<std::optional<std::size_t>, StreamError>>> reader;
    if (k.point == Point::InsideAPartlyFilledRead) {
      // Part of the read's buffer is in when the end comes.
      const Bytes run = pattern(at, small / 2, 1);
      auto w = send.write_all(run);
      EXPECT_TRUE((co_await std::move(w)).has_value());
      reader.emplace(spawn(*p.rt, [](RecvStream& r, std::span<std::uint8_t> buf) {
        return r.read_full(buf);
      }(recv, arena.front(small))));
      auto op = pause_ms(20);
      co_await std::move(op);
      auto t = trigger();
      co_await std::move(t);
    } else {
      auto t = trigger();
      co_await std::move(t);
      // The end is in before the read looks.
      for (int i = 0; i < 10 && k.end == End::PeerClose && !s.close_reason(); ++i) {
        auto op = pause_ms(10);
        co_await std::move(op);
      }
      auto op = pause_ms(k.end == End::Reset ? 50 : 0);
      co_await std::move(op);
      reader.emplace(spawn(*p.rt, [](RecvStream& r, std::span<std::uint8_t> buf) {
        return r.read_full(buf);
      }(recv, arena.front(small))));
    }
    auto j = reader->join();
    auto got = (co_await std::move(j)).value();
    CO_ASSERT_TRUE(!got.has_value());
    EXPECT_EQ(got.error().kind(), k.end == End::Reset ? StreamErrorKind::Reset : StreamErrorKind::ConnectionLost);
    EXPECT_EQ(arena.touched_from(0), std::nullopt) << "a failed read wrote into memory it was given or beyond it";
    // A read after it may still take bytes that came before a connection's end; it writes only
    // those.
    auto again = recv.read(arena.front(small));
    auto second = co_await std::move(again);
    const std::size_t n = second && *second ? **second : 0;
    EXPECT_EQ(arena.touched_from(n), std::nullopt);
    c.close(0, "");
  }(p, k));
}

INSTANTIATE_TEST_SUITE_P(
    EachEndAtEachPoint, RecvStreamAbnormalEnd,
    ::testing::Values(Case{End::Reset, Point::BeforeAnyByte}, Case{End::Reset, Point::InsideAPartlyFilledRead},
                      Case{End::Reset, Point::AfterADeferredRead}, Case{End::PeerClose, Point::BeforeAnyByte},
                      Case{End::PeerClose, Point::InsideAPartlyFilledRead},
                      Case{End::PeerClose, Point::AfterADeferredRead}, Case{End::LocalClose, Point::BeforeAnyByte},
                      Case{End::LocalClose, Point::InsideAPartlyFilledRead},
                      Case{End::LocalClose, Point::AfterADeferredRead}, Case{End::IdleTimeout, Point::BeforeAnyByte},
                      Case{End::IdleTimeout, Point::InsideAPartlyFilledRead},
                      Case{End::IdleTimeout, Point::AfterADeferredRead}),
    case_name);

// Seeded runs: a sender writes runs of random size and then finishes, resets or closes; the reader
// reads through buffers of random size with each kind of read. Every byte a read reports is the
// sender's at its offset, nothing beyond it is written, and the stream ends as the sender ended it.
TEST(RecvStreamRandomized, InterleavedWritesAndEndsAgainstRandomBuffers) {
  StreamPair p;
  p.rt->block_on([](StreamPair& p) -> asio::awaitable<void> {
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
      std::mt19937 rng(seed);
      auto cn = p.connect();
      auto ends = co_await std::move(cn);
      Connection c = ends.first;
      Connection s = ends.second;
      auto ou = c.open_uni();
      SendStream send = (co_await std::move(ou)).value();
      const int how = static_cast<int>(seed % 3);  // 0 finish, 1 reset, 2 close
      const auto tag = static_cast<std::uint8_t>(seed);
      std::vector<std::size_t> runs;
      for (int i = std::uniform_int_distribution<int>(1, 12)(rng); i > 0; --i) {
        runs.push_back(std::uniform_int_distribution<std::size_t>(1, 100 * 1024)(rng));
      }
      std::size_t total = 0;
      for (std::size_t r : runs) total += r;
      // The writer runs on its own task, so ends may land between or inside the reader's reads.
      auto writer = spawn(*p.rt, [](SendStream& send, Connection c, std::vector<std::size_t> runs, int how,
                                    std::uint8_t tag, std::uint32_t seed) -> asio::awaitable<void> {
        std::mt19937 r(seed * 7919);
        std::uint64_t at = 0;
        for (std::size_t n : runs) {
          const Bytes run = pattern(at, n, tag);
          auto w = send.write_all(run);
          if (!(co_await std::move(w))) co_return;
          at += n;
          if (r() % 2) {
            auto op = pause_ms(1);
            co_await std::move(op);
          }
        }
        if (how == 0) (void)send.finish();
        if (how == 1) (void)send.reset(9);
        if (how == 2) c.close(7, "gone");
      }(send, c, runs, how, tag, seed));
      auto au = s.accept_uni();
      auto accepted = co_await std::move(au);
      if (!accepted) {  // a close may come before the stream's first bytes
        EXPECT_EQ(how, 2) << "seed " << seed;
        auto j = writer.join();
        (void)co_await std::move(j);
        continue;
      }
      RecvStream recv = std::move(*accepted);
      Arena arena;
      std::uint64_t at = 0;
      std::optional<StreamErrorKind> failed;
      for (;;) {
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, kBig)(rng);
        const int kind = static_cast<int>(rng() % 3);
        auto buf = arena.front(size);
        error::Result<std::optional<std::size_t>, StreamError> got;
        if (kind == 0) {
          auto op = recv.read(buf);
          got = co_await std::move(op);
        } else if (kind == 1) {
          auto op = recv.read_full(buf);
          got = co_await std::move(op);
        } else {
          auto op = recv.read_at_least(buf, std::uniform_int_distribution<std::size_t>(1, size)(rng));
          got = co_await std::move(op);
        }
        if (!got) {
          failed = got.error().kind();
          EXPECT_EQ(arena.touched_from(0), std::nullopt) << "seed " << seed;
          break;
        }
        if (!*got) {
          EXPECT_EQ(arena.touched_from(0), std::nullopt) << "seed " << seed;
          break;
        }
        const std::size_t n = **got;
        CO_ASSERT_TRUE(n > 0 && n <= size);
        EXPECT_EQ(arena.touched_from(n), std::nullopt) << "seed " << seed;
        if (Bytes(arena.mem.begin(), arena.mem.begin() + static_cast<std::ptrdiff_t>(n)) != pattern(at, n, tag)) {
          ADD_FAILURE() << "seed " << seed << ": wrong bytes at " << at;
          break;
        }
        at += n;
        std::fill_n(arena.mem.begin(), n, kMark);
      }
      if (how == 0) {
        EXPECT_FALSE(failed.has_value()) << "seed " << seed;
        EXPECT_EQ(at, total) << "seed " << seed;
      } else {
        EXPECT_EQ(failed, how == 1 ? StreamErrorKind::Reset : StreamErrorKind::ConnectionLost) << "seed " << seed;
        EXPECT_LE(at, total) << "seed " << seed;
      }
      auto j = writer.join();
      (void)co_await std::move(j);
      c.close(0, "");
    }
  }(p));
}

}  // namespace
}  // namespace platform::quic::driver

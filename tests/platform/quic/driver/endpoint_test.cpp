#include "platform/quic/driver/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/timeout.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/connection_ref.h"
#include "platform/quic/driver/send_batch.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "platform/quic/packet_header.h"
#include "driver_pair.h"
#include "support/async/virtual_clock.h"
#include "support/quic/connection_test_access.h"

namespace platform::quic::driver {

struct DriverTestAccess {
  // How many stream records the core connection behind `c` holds.
  static std::size_t stream_records(const Connection& c) {
    auto& d = *c.ref_->driver();
    std::lock_guard lock(d.mu);
    const quic::Connection* core = d.core.connection(c.ref_->handle());
    return core ? quic::ConnectionTestAccess::stream_records(*core) : 0;
  }
};

namespace {

using async::spawn;
namespace asio = boost::asio;

const char* const kAlpn = "test/1";

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_FALSE(cond)              \
  if (cond) {                              \
    ADD_FAILURE() << "expected false: " #cond; \
    co_return;                             \
  }

using test::context;

udp::Endpoint loopback(const char* ip) { return udp::Endpoint(boost::asio::ip::make_address(ip), 0); }

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 10));
  return b;
}

// A client and a server endpoint on loopback, both with raw keys.
struct Pair {
  std::unique_ptr<async::Runtime> rt = async::Runtime::create({.worker_threads = 2}).value();
  std::shared_ptr<const crypto::TlsContext> server_ctx = context(9);
  std::shared_ptr<const crypto::TlsContext> client_ctx = context(8);
  crypto::TlsClientConfig client_tls;
  std::optional<Endpoint> server;
  std::optional<Endpoint> client;
  udp::Endpoint server_addr;
  std::string server_name = crypto::endpoint_server_name(server_ctx->public_key());

  explicit Pair(const char* ip = "127.0.0.1", EndpointConfig config = {}) {
    auto sc = crypto::make_server_tls_config(server_ctx, false).value();
    client_tls = crypto::make_client_tls_config(client_ctx, false).value();
    sc.alpn_protocols = client_tls.alpn_protocols = {kAlpn};
    auto ss = UdpDatagramSocket::bind({loopback(ip)}).value();
    server_addr = udp::from_ipv6_form(ss->local_addr().value());
    server = Endpoint::create(config, sc, std::move(ss), *rt).value();
    client = Endpoint::create(config, std::nullopt, UdpDatagramSocket::bind({loopback(ip)}).value(), *rt).value();
  }
  ~Pair() {
    client.reset();
    server.reset();
    rt->shutdown();
  }

  // Connects and accepts; both ends established.
  asio::awaitable<std::pair<Connection, Connection>> connect() {
    auto op = test::connect_pair(*rt, *client, *server, client_tls, server_addr, server_name);
    co_return co_await std::move(op);
  }

  // Runs `body` on the runtime with the client's and the server's end of a fresh connection.
  template <class Body>
  void run_connected(Body body) {
    rt->block_on([](Pair& p, Body body) -> asio::awaitable<void> {
      auto op = p.connect();
      auto ends = co_await std::move(op);
      auto run = body(ends.first, ends.second);
      co_await std::move(run);
    }(*this, std::move(body)));
  }
};

// Echoes every bidirectional stream the peer opens until the connection ends.
asio::awaitable<void> echo(Connection conn) {
  for (;;) {
    auto op = conn.accept_bi();
    auto streams = co_await std::move(op);
    if (!streams) co_return;
    spawn([](SendStream send, RecvStream recv) -> asio::awaitable<void> {
      auto rd = recv.read_to_end(64 << 20);
      auto data = co_await std::move(rd);
      if (!data) co_return;
      auto wr = send.write_all(*data);
      co_await std::move(wr);
      (void)send.finish();
      auto st = send.stopped();
      co_await std::move(st);
    }(std::move(streams->first), std::move(streams->second)));
  }
}

asio::awaitable<Bytes> round_trip(Connection conn, Bytes data) {
  auto op = conn.open_bi();
  auto streams = (co_await std::move(op)).value();
  auto wr = streams.first.write_all(data);
  EXPECT_TRUE((co_await std::move(wr)).has_value());
  EXPECT_TRUE(streams.first.finish().has_value());
  auto rd = streams.second.read_to_end(64 << 20);
  co_return (co_await std::move(rd)).value();
}

// `n` round trips on their own streams at once, the i-th of `base + i * step` bytes; how many came
// back intact.
asio::awaitable<int> concurrent_round_trips(async::Runtime& rt, Connection conn, int n, std::size_t base,
                                            std::size_t step) {
  std::vector<async::JoinHandle<bool>> tasks;
  for (int i = 0; i < n; ++i) {
    tasks.push_back(spawn(rt, [](Connection c, Bytes data) -> asio::awaitable<bool> {
      auto r = round_trip(c, data);
      co_return co_await std::move(r) == data;
    }(conn, pattern(base + static_cast<std::size_t>(i) * step, static_cast<std::uint8_t>(i)))));
  }
  int ok = 0;
  for (auto& t : tasks) {
    auto j = t.join();
    ok += (co_await std::move(j)).value_or(false) ? 1 : 0;
  }
  co_return ok;
}

class QuicDriverLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(QuicDriverLoopback, HandshakeWithRawKeysAndStreamsBothWays) {
  Pair p(GetParam());
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    // Each side sees the other's raw key and the protocol.
    EXPECT_EQ(std::get<crypto::RawPublicKeySpki>(c.peer_identity()), p.server_ctx->spki());
    EXPECT_EQ(std::get<crypto::RawPublicKeySpki>(s.peer_identity()), p.client_ctx->spki());
    EXPECT_EQ(c.alpn(), kAlpn);
    EXPECT_EQ(s.alpn(), kAlpn);
    EXPECT_EQ(c.side(), Side::Client);
    EXPECT_EQ(s.side(), Side::Server);
    EXPECT_NE(c.stable_id(), s.stable_id());

    // Client to server and back on a bidirectional stream, larger than the stream window.
    spawn(*p.rt, echo(s));
    const Bytes big = pattern(3 << 20, 1);
    auto rt1 = round_trip(c, big);
    EXPECT_EQ(co_await std::move(rt1), big);

    // Server to client on a unidirectional stream.
    auto uni = s.open_uni();
    auto send = (co_await std::move(uni)).value();
    const Bytes msg = pattern(100000, 3);
    auto wr = send.write_all(msg);
    EXPECT_TRUE((co_await std::move(wr)).has_value());
    EXPECT_TRUE(send.finish().has_value());
    auto acc = c.accept_uni();
    auto recv = (co_await std::move(acc)).value();
    auto rd = recv.read_to_end(1 << 20);
    EXPECT_EQ((co_await std::move(rd)).value(), msg);
    auto st = send.stopped();
    EXPECT_EQ((co_await std::move(st)).value(), std::nullopt);  // all acknowledged
    c.close(0, "done");
  });
}

INSTANTIATE_TEST_SUITE_P(Families, QuicDriverLoopback, ::testing::Values("127.0.0.1", "::1"));

// Threads of this process named `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

// A bulk transfer's datagrams are sealed and sent on a thread of the endpoint's own, and the large
// batches that arrive are opened partly on another, when it is configured so; by the endpoint's task
// otherwise. The streams arrive whole both ways.
TEST(QuicDriver, ABulkTransferIsSealedAndOpenedOnThreadsOfItsOwnAndArrivesWhole) {
  for (const bool off_thread : {true, false}) {
    SCOPED_TRACE(off_thread);
    const std::size_t senders_before = threads_named("kestrune-send");
    const std::size_t openers_before = threads_named("kestrune-open");
    EndpointConfig config;
    config.send_off_thread = off_thread;
    config.open_off_thread = off_thread;
    Pair p("127.0.0.1", config);
    std::size_t senders = 0, openers = 0;
    p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
      spawn(*p.rt, echo(s));
      const Bytes big = pattern(8 << 20, 4);
      auto rt1 = round_trip(c, big);
      EXPECT_EQ(co_await std::move(rt1), big);
      senders = threads_named("kestrune-send");
      openers = threads_named("kestrune-open");
      c.close(0, "done");
    });
    // (A process held to one core keeps to the task: the threads could only take turns with it.)
    const bool threads = off_thread && detail::OffThreadSender::pays_off();
    EXPECT_EQ(senders > senders_before, threads);
    EXPECT_EQ(openers > openers_before, threads);
  }
}

// The send window bounds what a connection holds written and not yet acknowledged across all its
// streams: against a peer that gives no credit, two streams together hold at most the window; one
// stream alone still fills it.
TEST(QuicDriver, SendWindowIsTheConnectionsAcrossItsStreams) {
  EndpointConfig config;
  config.send_window = 300000;
  config.transport.stream_receive_window = 0;
  for (const int streams : {1, 2}) {
    SCOPED_TRACE(streams);
    Pair p("127.0.0.1", config);
    p.rt->block_on([&]() -> asio::awaitable<void> {
      auto op = p.connect();
      auto ends = co_await std::move(op);
      std::vector<SendStream> sends;
      for (int i = 0; i < streams; ++i) {
        auto o = ends.first.open_uni();
        sends.push_back((co_await std::move(o)).value());
      }
      // Writes go to the streams in turn until none is taken for a while.
      const Bytes chunk(100000, 3);
      std::uint64_t taken = 0;
      for (bool progress = true; progress;) {
        progress = false;
        for (SendStream& s : sends) {
          auto w = async::timeout(async::Clock::real(), std::chrono::milliseconds(150), s.write(chunk));
          auto r = co_await std::move(w);
          if (r && *r) {
            taken += **r;
            progress = true;
          }
        }
      }
      EXPECT_EQ(taken, config.send_window);
    }());
  }
}

// A hundred writers blocked on a peer that gives no credit cost the sender's turns nothing while
// another connection of the same endpoint moves 16 MiB: each turn tests the waiting writers of the
// connections whose sending moved, not every blocked one.
TEST(QuicDriver, WritersBlockedOnASilentPeerAreNotTestedOnTurnsThatMoveNothingOfTheirs) {
  Pair p("127.0.0.1");
  EndpointConfig silent_config;
  silent_config.transport.stream_receive_window = 0;  // gives no credit: what is written stays unsent
  std::optional<Endpoint> silent =
      Endpoint::create(silent_config, std::nullopt, UdpDatagramSocket::bind({loopback("127.0.0.1")}).value(), *p.rt)
          .value();
  constexpr int kBlocked = 100;
  constexpr std::size_t kTransfer = 16 << 20;
  p.rt->block_on([&]() -> asio::awaitable<void> {
    auto op = test::connect_pair(*p.rt, *silent, *p.server, p.client_tls, p.server_addr, p.server_name);
    auto stalled = co_await std::move(op);
    // Each writes more than the connection's send window: every one of them ends up blocked.
    const auto data = std::make_shared<const Bytes>(16 << 20, 1);
    std::vector<async::JoinHandle<bool>> writers;
    for (int i = 0; i < kBlocked; ++i)
      writers.push_back(async::spawn(*p.rt, [](Connection c, std::shared_ptr<const Bytes> data) -> asio::awaitable<bool> {
        auto o = c.open_uni();
        auto s = co_await std::move(o);
        if (!s) co_return false;
        auto w = s->write_all_shared(data, *data);
        co_return (co_await std::move(w)).has_value();
      }(stalled.second, data)));
    auto settle = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(300));
    co_await std::move(settle);
    const Endpoint::WaitCounts before = p.server->wait_counts();

    auto op2 = p.connect();
    auto active = co_await std::move(op2);
    auto reader = async::spawn(*p.rt, [](Connection c) -> asio::awaitable<std::size_t> {
      auto a = c.accept_uni();
      auto r = co_await std::move(a);
      if (!r) co_return 0;
      auto all = r->read_to_end(kTransfer + 1);
      auto got = co_await std::move(all);
      co_return got ? got->size() : 0;
    }(active.first));
    auto o = active.second.open_uni();
    auto s = (co_await std::move(o)).value();
    const Bytes block(1 << 20, 7);
    for (std::size_t sent = 0; sent < kTransfer; sent += block.size()) {
      auto w = s.write_all(block);
      EXPECT_TRUE(co_await std::move(w));
    }
    (void)s.finish();
    auto join = reader.join();
    EXPECT_EQ((co_await std::move(join)).value_or(0), kTransfer);
    const Endpoint::WaitCounts after = p.server->wait_counts();
    const std::uint64_t turns = after.turns - before.turns, tests = after.tests - before.tests;
    EXPECT_GT(turns, 10u);
    // The transfer's own writer is tested on its turns; the hundred blocked ones would add a
    // hundred tests to each.
    EXPECT_LT(tests, 10 * turns) << tests << " tests in " << turns << " turns";
    stalled.second.close(0, "done");
    for (auto& w : writers) {
      auto j = w.join();
      EXPECT_FALSE((co_await std::move(j)).value_or(true));  // ended by the close, never taken
    }
    active.second.close(0, "done");
  }());
  silent.reset();
}

TEST(QuicDriver, ManyStreamsBeyondTheConcurrencyLimit) {
  EndpointConfig config;
  config.transport.max_concurrent_bidi_streams = 16;
  Pair p("127.0.0.1", config);
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    spawn(*p.rt, echo(s));
    auto all = concurrent_round_trips(*p.rt, c, 200, 1, 97);
    EXPECT_EQ(co_await std::move(all), 200);
  });
}

// Writers wait for room in a send window far smaller than what they write, while their own and
// the other streams' readers wait for data: each is woken by its own stream's progress.
TEST(QuicDriver, ConcurrentStreamsBeyondATinySendWindow) {
  EndpointConfig config;
  config.send_window = 3000;
  Pair p("127.0.0.1", config);
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    spawn(*p.rt, echo(s));
    auto all = concurrent_round_trips(*p.rt, c, 4, 200 << 10, 1001);
    EXPECT_EQ(co_await std::move(all), 4);
    c.close(0, "done");
  });
}

// read_full gives a buffer's bytes in one read once they are all in, or what the stream holds up to
// its end; a reset still ends the wait; a buffer beyond the window waits for no more than the peer
// may send unread.
TEST(QuicDriver, ReadFullWaitsForTheWholeBufferOrTheEnd) {
  EndpointConfig config;
  config.transport.stream_receive_window = 20000;  // below RecvStream::kReadFullMax
  Pair p("127.0.0.1", config);
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    const Bytes data = pattern(30, 5);
    auto ob = c.open_bi();
    auto a = (co_await std::move(ob)).value();
    auto w1 = a.first.write_all(ByteSpan(data).first(10));
    EXPECT_TRUE((co_await std::move(w1)).has_value());
    auto ab = s.accept_bi();
    auto b = (co_await std::move(ab)).value();  // its first ten bytes are in
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto reader = spawn(*p.rt, [](RecvStream r, std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<Bytes> {
      Bytes buf(30);
      auto rd = r.read_full(buf);
      auto n = co_await std::move(rd);
      done->store(true);
      buf.resize(n && *n ? **n : 0);
      co_return buf;
    }(std::move(b.second), done));
    // A round trip on another stream gives the reader time to see the ten bytes.
    spawn(*p.rt, echo(s));
    auto rt1 = round_trip(c, pattern(100, 1));
    EXPECT_EQ(co_await std::move(rt1), pattern(100, 1));
    EXPECT_FALSE(done->load());
    auto w2 = a.first.write_all(ByteSpan(data).subspan(10));
    EXPECT_TRUE((co_await std::move(w2)).has_value());
    auto j = reader.join();
    EXPECT_EQ((co_await std::move(j)).value(), data);  // one read, all thirty

    // The end comes first: what there is, then the end; a reset: its code, not the bytes before it.
    // (Unidirectional streams: the echo takes every bidirectional one.)
    for (const bool reset : {false, true}) {
      auto o = c.open_uni();
      auto x = (co_await std::move(o)).value();
      auto w = x.write_all(ByteSpan(data).first(5));
      EXPECT_TRUE((co_await std::move(w)).has_value());
      EXPECT_TRUE(reset ? x.reset(3).has_value() : x.finish().has_value());
      auto acc = s.accept_uni();
      auto y = (co_await std::move(acc)).value();
      Bytes buf(30);
      auto r1 = y.read_full(buf);
      auto got = co_await std::move(r1);
      if (reset) {
        CO_ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind(), StreamErrorKind::Reset);
        EXPECT_EQ(got.error().code(), 3u);
        continue;
      }
      EXPECT_EQ(got.value(), std::optional<std::size_t>(5));
      auto r2 = y.read_full(buf);
      EXPECT_EQ((co_await std::move(r2)).value(), std::nullopt);
    }

    // Far more than the window, read through buffers larger than it: every byte, in order.
    const Bytes big = pattern(1 << 20, 9);
    auto o = c.open_uni();
    auto send = (co_await std::move(o)).value();
    spawn(*p.rt, [](SendStream st, Bytes big) -> asio::awaitable<void> {
      auto w = st.write_all(big);
      (void)co_await std::move(w);
      (void)st.finish();
      auto stopped = st.stopped();
      (void)co_await std::move(stopped);
    }(std::move(send), big));
    auto acc = s.accept_uni();
    auto recv = (co_await std::move(acc)).value();
    Bytes all;
    Bytes buf(100000);
    for (;;) {
      auto rd = recv.read_full(buf);
      auto n = (co_await std::move(rd)).value();
      if (!n) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_EQ(all, big);
    c.close(0, "done");
  });
}

TEST(QuicDriver, StreamsAreForgottenOnceTheirHandlesAreDroppedAndHeldHandlesAnswerAsBefore) {
  Pair p;
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    spawn(*p.rt, echo(s));
    // One request per stream, as the blob protocol does: the records stay bounded by what is in
    // progress instead of growing with every stream.
    std::size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
      const Bytes data = pattern(static_cast<std::size_t>(i % 300) + 1, static_cast<std::uint8_t>(i));
      auto r = round_trip(c, data);
      if (co_await std::move(r) != data) ADD_FAILURE() << "round trip " << i;
      most = std::max({most, DriverTestAccess::stream_records(c), DriverTestAccess::stream_records(s)});
    }
    EXPECT_LE(most, 16u);

    // Handles kept after both ends are done answer as they always did.
    auto ob = c.open_bi();
    auto bi = (co_await std::move(ob)).value();
    const Bytes msg = pattern(5000, 5);
    auto wr = bi.first.write_all(msg);
    EXPECT_TRUE((co_await std::move(wr)).has_value());
    EXPECT_TRUE(bi.first.finish().has_value());
    auto rd = bi.second.read_to_end(1 << 20);
    EXPECT_EQ((co_await std::move(rd)).value(), msg);
    for (int again = 0; again < 2; ++again) {
      auto st = bi.first.stopped();
      EXPECT_EQ((co_await std::move(st)).value(), std::nullopt);  // everything acknowledged
      auto w = bi.first.write(msg);
      auto werr = co_await std::move(w);
      CO_ASSERT_FALSE(werr.has_value());
      EXPECT_EQ(werr.error().kind(), StreamErrorKind::ClosedStream);
      EXPECT_EQ(bi.first.finish().error().kind(), StreamErrorKind::ClosedStream);
      auto r = bi.second.read_chunk(100);
      EXPECT_EQ((co_await std::move(r)).value(), std::nullopt);  // still the end
    }
    // Done in both directions on both sides: dropping the handles forgets the stream at once.
    const std::size_t held = DriverTestAccess::stream_records(c);
    { auto gone = std::move(bi); }
    EXPECT_LT(DriverTestAccess::stream_records(c), held);

    // A stream the peer stopped keeps reporting the stop to the handle still holding it.
    auto ou = c.open_uni();
    auto uni = (co_await std::move(ou)).value();
    auto w1 = uni.write(msg);
    EXPECT_TRUE((co_await std::move(w1)).has_value());
    auto au = s.accept_uni();
    { auto dropped = (co_await std::move(au)).value(); }  // dropped unread: STOP_SENDING 0
    for (int again = 0; again < 2; ++again) {
      auto st = uni.stopped();
      EXPECT_EQ((co_await std::move(st)).value(), std::optional<std::uint64_t>(0));
      auto w = uni.write(msg);
      auto werr = co_await std::move(w);
      CO_ASSERT_FALSE(werr.has_value());
      EXPECT_EQ(werr.error().kind(), StreamErrorKind::Stopped);
    }
    c.close(0, "done");
  });
}

// Shared writes (a slice of a larger buffer, whole chunks handed over, runs of slices taken several
// at a time) mixed with copied ones arrive in order through a send window far smaller than they are;
// the writer's buffers are let go once the peer acknowledged everything, and at once when the peer
// stops the stream.
TEST(QuicDriver, SharedWritesArriveWholeAndTheirBuffersAreLetGo) {
  EndpointConfig config;
  config.send_window = 200000;
  Pair p("127.0.0.1", config);
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    const auto big = std::make_shared<const Bytes>(pattern(3 << 20, 1));
    const Bytes header = pattern(10, 2);
    Bytes expected = header;
    expected.insert(expected.end(), big->begin() + 4096, big->end() - 4096);
    const Bytes tail = pattern(70000, 3);
    expected.insert(expected.end(), tail.begin(), tail.end());
    // Slices: empty ones, small copied ones between shared ones, and a copied one larger than a
    // lock takes at once.
    const Bytes pair = pattern(64, 4), large = pattern(300000, 5);
    std::vector<SendStream::Slice> slices;
    const auto add = [&](SharedBytes buffer, ByteSpan data) {
      slices.push_back({buffer, data});
      expected.insert(expected.end(), data.begin(), data.end());
    };
    add(nullptr, {});
    for (std::size_t i = 0; i < 40; ++i) {
      add(nullptr, pair);
      add(big, ByteSpan(*big).subspan(i * 16384, 16384));
    }
    add(big, ByteSpan(*big).first(0));
    add(nullptr, large);
    add(big, ByteSpan(*big).last(1000));

    auto reader = spawn(*p.rt, [](Connection server) -> asio::awaitable<Bytes> {
      auto au = server.accept_uni();
      auto peer = (co_await std::move(au)).value();
      auto rd = peer.read_to_end(8 << 20);
      co_return (co_await std::move(rd)).value();
    }(s));
    auto ou = c.open_uni();
    auto uni = (co_await std::move(ou)).value();
    auto w1 = uni.write_all(header);
    EXPECT_TRUE((co_await std::move(w1)).has_value());
    auto w2 = uni.write_all_shared(big, ByteSpan(*big).subspan(4096, big->size() - 8192));
    EXPECT_TRUE((co_await std::move(w2)).has_value());
    std::vector<Bytes> chunks;
    chunks.push_back(tail);
    auto w3 = uni.write_chunks(std::move(chunks));
    EXPECT_TRUE((co_await std::move(w3)).has_value());
    auto w5 = uni.write_all_slices(slices);
    EXPECT_TRUE((co_await std::move(w5)).has_value());
    slices.clear();
    EXPECT_TRUE(uni.finish().has_value());
    auto read = reader.join();
    EXPECT_EQ((co_await std::move(read)).value(), expected);
    auto st = uni.stopped();
    EXPECT_EQ((co_await std::move(st)).value(), std::nullopt);  // everything acknowledged
    EXPECT_EQ(big.use_count(), 1);

    // A stopped stream holds nothing for a peer that will never take it.
    auto ou2 = c.open_uni();
    auto stopped = (co_await std::move(ou2)).value();
    auto w4 = stopped.write_shared(big, *big);
    EXPECT_GT((co_await std::move(w4)).value_or(0), 0u);
    auto au2 = s.accept_uni();
    { auto dropped = (co_await std::move(au2)).value(); }  // dropped unread: STOP_SENDING 0
    auto st2 = stopped.stopped();
    EXPECT_EQ((co_await std::move(st2)).value(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(big.use_count(), 1);
    c.close(0, "done");
  });
}

TEST(QuicDriver, PeerSeesCloseCodesResetsAndStops) {
  Pair p;
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {

    // A reset stream: the reader sees the code.
    auto ob = c.open_bi();
    auto a = (co_await std::move(ob)).value();
    const Bytes data_w = pattern(1000, 1);
    auto w = a.first.write_all(data_w);
    EXPECT_TRUE((co_await std::move(w)).has_value());
    EXPECT_TRUE(a.first.reset(7).has_value());
    auto ab = s.accept_bi();
    auto b = (co_await std::move(ab)).value();
    auto rd = b.second.read_to_end(1 << 20);
    auto got = co_await std::move(rd);
    CO_ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StreamErrorKind::Reset);
    EXPECT_EQ(got.error().code(), 7u);

    // A stopped stream: the writer sees the code, on stopped() and on its next write.
    EXPECT_TRUE(b.second.stop(9).has_value() == false);  // already ended by the reset
    auto ob2 = s.open_bi();
    auto x = (co_await std::move(ob2)).value();
    const Bytes data_w2 = pattern(10, 2);
    auto w2 = x.first.write_all(data_w2);
    EXPECT_TRUE((co_await std::move(w2)).has_value());
    auto ab2 = c.accept_bi();
    auto y = (co_await std::move(ab2)).value();
    EXPECT_TRUE(y.second.stop(9).has_value());
    auto stopped = x.first.stopped();
    EXPECT_EQ((co_await std::move(stopped)).value(), 9u);
    const Bytes data_w3 = pattern(10, 3);
    auto w3 = x.first.write(data_w3);
    auto werr = co_await std::move(w3);
    CO_ASSERT_FALSE(werr.has_value());
    EXPECT_EQ(werr.error().kind(), StreamErrorKind::Stopped);
    EXPECT_EQ(werr.error().code(), 9u);

    // An application close: the peer sees code and reason; our own side sees a local close.
    auto pending = s.accept_bi();
    c.close(42, "bye");
    auto closed = s.closed();
    auto info = co_await std::move(closed);
    EXPECT_EQ(info.reason.kind(), ConnectionErrorKind::ApplicationClosed);
    EXPECT_EQ(info.reason.code(), 42u);
    EXPECT_EQ(info.reason.reason(), "bye");
    auto lost = co_await std::move(pending);
    CO_ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), ConnectionErrorKind::ApplicationClosed);
    EXPECT_EQ(c.close_reason()->kind(), ConnectionErrorKind::LocallyClosed);
    const Bytes data_w4 = pattern(10, 4);
    auto w4 = y.first.write(data_w4);
    auto lost_write = co_await std::move(w4);
    CO_ASSERT_FALSE(lost_write.has_value());
    EXPECT_EQ(lost_write.error().kind(), StreamErrorKind::ConnectionLost);
  });
}

TEST(QuicDriver, ConnectRefusesBadArgumentsAndAfterClose) {
  Pair p;
  struct Case {
    const char* name;
    udp::Endpoint remote;
    std::string server_name;
    ConnectErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"empty name", p.server_addr, "", ConnectErrorKind::InvalidServerName},
      {"bad name", p.server_addr, "a b", ConnectErrorKind::InvalidServerName},
      {"port 0", udp::Endpoint(p.server_addr.address(), 0), p.server_name, ConnectErrorKind::InvalidRemoteAddress},
      {"unspecified", udp::Endpoint(boost::asio::ip::address_v4::any(), 5), p.server_name,
       ConnectErrorKind::InvalidRemoteAddress},
  };
  for (const auto& c : cases) {
    auto r = p.client->connect(p.client_tls, c.remote, c.server_name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
  }
  p.client->close(0, "");
  auto r = p.client->connect(p.client_tls, p.server_addr, p.server_name);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConnectErrorKind::EndpointStopping);
}

TEST(QuicDriver, WrongServerKeyFailsTheHandshake) {
  Pair p;
  p.rt->block_on([&]() -> asio::awaitable<void> {
    auto srv = *p.server;
    spawn(*p.rt, [](Endpoint ep) -> asio::awaitable<void> {
      auto op = ep.accept();
      auto incoming = co_await std::move(op);
      if (!incoming) co_return;
      auto connecting = std::move(*incoming).accept();
      if (!connecting) co_return;
      auto est = connecting->established();
      co_await std::move(est);
    }(srv));
    const std::string other = crypto::endpoint_server_name(context(5)->public_key());
    auto connecting = p.client->connect(p.client_tls, p.server_addr, other).value();
    auto est = connecting.established();
    auto r = co_await std::move(est);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectionErrorKind::TransportError);
  }());
}

TEST(QuicDriver, RefusedIncomingIsSeenByTheClient) {
  Pair p;
  p.rt->block_on([&]() -> asio::awaitable<void> {
    auto srv = *p.server;
    spawn(*p.rt, [](Endpoint ep) -> asio::awaitable<void> {
      auto op = ep.accept();
      auto incoming = co_await std::move(op);
      EXPECT_EQ(incoming->remote_address()->address(), boost::asio::ip::make_address("127.0.0.1"));
      std::move(*incoming).refuse();
    }(srv));
    auto connecting = p.client->connect(p.client_tls, p.server_addr, p.server_name).value();
    auto est = connecting.established();
    auto r = co_await std::move(est);
    CO_ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ConnectionErrorKind::ConnectionClosed);
    EXPECT_EQ(r.error().code(), static_cast<std::uint64_t>(TransportErrorCode::ConnectionRefused));
  }());
}

// A retried attempt comes back with the token as a new, validated attempt that then connects; that
// one cannot be retried again.
TEST(QuicDriver, RetriedIncomingComesBackValidatedAndConnects) {
  Pair p;
  p.rt->block_on([&]() -> asio::awaitable<void> {
    auto srv = *p.server;
    auto accepted = spawn(*p.rt, [](Endpoint ep) -> asio::awaitable<Connection> {
      auto op = ep.accept();
      auto first = co_await std::move(op);
      EXPECT_FALSE(first->remote_address_validated());
      EXPECT_TRUE(std::move(*first).retry().has_value());
      auto op2 = ep.accept();
      auto second = co_await std::move(op2);
      EXPECT_TRUE(second->remote_address_validated());
      auto again = std::move(*second).retry();
      EXPECT_FALSE(again.has_value());
      auto connecting = std::move(again.error()).accept().value();
      auto est = connecting.established();
      co_return (co_await std::move(est)).value();
    }(srv));
    auto connecting = p.client->connect(p.client_tls, p.server_addr, p.server_name).value();
    auto est = connecting.established();
    auto c = (co_await std::move(est)).value();
    auto join = accepted.join();
    auto s = (co_await std::move(join)).value();
    spawn(*p.rt, echo(s));
    const Bytes data = pattern(5000, 3);
    auto rt = round_trip(c, data);
    EXPECT_EQ(co_await std::move(rt), data);
  }());
}

// The configured token key seals the server's tokens and the configured store keeps the client's:
// a token a server handed out validates the next attempt at a server with the same key only.
TEST(QuicDriver, TheConfiguredTokenKeyAndStoreCarryAddressValidation) {
  auto store = std::make_shared<crypto::TokenStore>();
  EndpointConfig config;
  config.token_key = crypto::TokenKey::generate(crypto::CipherSuite::Aes256GcmSha384);
  config.token_store = store;
  config.address_validation.retry = AddressValidationConfig::Retry::Never;
  Pair p("127.0.0.1", config);
  EndpointConfig other_key = config;
  other_key.token_key = crypto::TokenKey::generate(crypto::CipherSuite::Aes256GcmSha384);
  auto sc = crypto::make_server_tls_config(p.server_ctx, false).value();
  sc.alpn_protocols = {kAlpn};
  auto other_socket = UdpDatagramSocket::bind({loopback("127.0.0.1")}).value();
  const udp::Endpoint other_addr = udp::from_ipv6_form(other_socket->local_addr().value());
  Endpoint other = Endpoint::create(other_key, sc, std::move(other_socket), *p.rt).value();

  // Waits until the store holds a token for the server name (the server sends one after the
  // handshake) and leaves it there.
  auto await_token = [&] {
    for (int i = 0; i < 400; ++i) {
      if (auto t = store->take(p.server_name)) {
        store->insert(p.server_name, std::move(*t));
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // Whether the next attempt at `server` arrives validated. Its connections stay open (`held`), so
  // the server's token reaches the client.
  std::vector<Connection> held;
  auto attempt_validated = [&](Endpoint server, udp::Endpoint addr) {
    return p.rt->block_on([&]() -> asio::awaitable<bool> {
      auto accepted = spawn(*p.rt, [](Endpoint ep) -> asio::awaitable<std::pair<bool, std::optional<Connection>>> {
        auto op = ep.accept();
        auto incoming = co_await std::move(op);
        const bool validated = incoming->remote_address_validated();
        auto connecting = std::move(*incoming).accept().value();
        auto est = connecting.established();
        auto conn = co_await std::move(est);
        co_return std::pair<bool, std::optional<Connection>>(validated, conn ? std::optional<Connection>(*conn) : std::nullopt);
      }(server));
      auto connecting = p.client->connect(p.client_tls, addr, p.server_name).value();
      auto est = connecting.established();
      auto c = co_await std::move(est);
      EXPECT_TRUE(c.has_value());
      if (c) held.push_back(*c);
      auto join = accepted.join();
      auto [validated, s] = (co_await std::move(join)).value();
      if (s) held.push_back(*s);
      co_return validated;
    }());
  };

  EXPECT_FALSE(attempt_validated(*p.server, p.server_addr));  // no token yet
  ASSERT_TRUE(await_token());
  EXPECT_TRUE(attempt_validated(*p.server, p.server_addr));
  ASSERT_TRUE(await_token());
  EXPECT_FALSE(attempt_validated(other, other_addr));  // another key cannot open it
  other.close(0, "");
}

TEST(QuicDriver, IdleConnectionsTimeOutOnTheClock) {
  async::testing::VirtualClock clock;
  EndpointConfig config;
  config.clock = &clock;
  Pair p("127.0.0.1", config);
  p.run_connected([&](Connection c, Connection s) -> asio::awaitable<void> {
    auto rt1 = round_trip(c, pattern(10, 1));
    spawn(*p.rt, echo(s));
    co_await std::move(rt1);
    // Time moves in steps, with a moment of real time after each for the packets it sets off (probes,
    // acknowledgements) to land; without keep-alives both ends then fall quiet and time out.
    const auto start = clock.now();
    while (!(c.close_reason() && s.close_reason()) && clock.now() - start < std::chrono::seconds(60)) {
      clock.advance(std::chrono::milliseconds(250));
      auto pause = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(2));
      co_await std::move(pause);
    }
    EXPECT_GE(clock.now() - start, std::chrono::seconds(30));
    EXPECT_LT(clock.now() - start, std::chrono::seconds(40));
    auto cc = c.closed();
    EXPECT_EQ((co_await std::move(cc)).reason.kind(), ConnectionErrorKind::TimedOut);
    auto sc = s.closed();
    EXPECT_EQ((co_await std::move(sc)).reason.kind(), ConnectionErrorKind::TimedOut);
    auto idle = p.server->wait_idle();
    co_await std::move(idle);
  });
}

// Clients bound to 127.0.0.2 to 127.0.0.40 connect one after another and keep their connections:
// the server holds 64 and refuses the 65th before accept() ever sees it.
TEST(QuicDriver, ServerConnectionsBeyondTheBoundAreRefusedBeforeAccept) {
  Pair p;
  std::vector<Endpoint> clients;
  for (int host = 2; host <= 40; ++host) {
    const std::string ip = "127.0.0." + std::to_string(host);
    clients.push_back(
        Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({loopback(ip.c_str())}).value(), *p.rt).value());
  }
  const std::size_t bound = quic::IncomingLimits{}.max_connections;
  auto accepted = std::make_shared<std::vector<Connection>>();
  std::mutex mu;
  p.rt->block_on([&]() -> asio::awaitable<void> {
    spawn(*p.rt, [](Endpoint ep, std::shared_ptr<std::vector<Connection>> kept, std::mutex& mu) -> asio::awaitable<void> {
      for (;;) {
        auto op = ep.accept();
        auto incoming = co_await std::move(op);
        if (!incoming) co_return;
        auto connecting = std::move(*incoming).accept();
        if (!connecting) continue;
        auto est = connecting->established();
        auto conn = co_await std::move(est);
        if (!conn) continue;
        std::lock_guard lock(mu);
        kept->push_back(std::move(*conn));
      }
    }(*p.server, accepted, mu));
    std::vector<Connection> mine;
    for (std::size_t i = 0; i <= bound; ++i) {
      auto connecting = clients[i % clients.size()].connect(p.client_tls, p.server_addr, p.server_name).value();
      auto est = connecting.established();
      auto r = co_await std::move(est);
      if (i < bound) {
        CO_ASSERT_FALSE(!r.has_value());
        mine.push_back(std::move(*r));
        continue;
      }
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ConnectionErrorKind::ConnectionClosed);
      EXPECT_EQ(r.error().code(), static_cast<std::uint64_t>(TransportErrorCode::ConnectionRefused));
      // A busy server says so: its user-facing text is not that of a server that is gone.
      EXPECT_EQ(r.error().message(), "closed by peer: transport code 0x2: too many connections");
    }
    EXPECT_EQ(p.server->open_connections(), bound);
    // The server's side of the last connections may complete a moment after the client's.
    for (int i = 0; i < 400; ++i) {
      {
        std::lock_guard lock(mu);
        if (accepted->size() >= bound) break;
      }
      auto pause = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(5));
      co_await std::move(pause);
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(accepted->size(), bound);
  }());
  std::lock_guard lock(mu);
  accepted->clear();
  clients.clear();
}

// A responder that speaks no QUIC version of ours answers the first Initial with a Version
// Negotiation; the connect fails on it without the clock moving (no retransmission, no timeout).
TEST(QuicDriver, VersionNegotiationWithoutOurVersionFailsTheConnectAtOnce) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::thread responder([fd] {
    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) return;
    auto h = parse_packet_header(ByteSpan(buf, static_cast<std::size_t>(n)), 8);
    if (!h || h->type != PacketType::Initial) return;
    const Bytes vn = build_version_negotiation(h->dcid.bytes(), h->scid.bytes(), {0xff00001d, 0x1a2a3a4a}, 0x15);
    ::sendto(fd, vn.data(), vn.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  });
  async::testing::VirtualClock clock;
  EndpointConfig config;
  config.clock = &clock;
  {
    auto rt = async::Runtime::create({.worker_threads = 1}).value();
    auto cc = crypto::make_client_tls_config(context(8), false).value();
    cc.alpn_protocols = {kAlpn};
    std::optional<Endpoint> ep =
        Endpoint::create(config, std::nullopt, UdpDatagramSocket::bind({loopback("127.0.0.1")}).value(), *rt).value();
    const udp::Endpoint remote(boost::asio::ip::make_address("127.0.0.1"), ntohs(addr.sin_port));
    const auto start = clock.now();
    rt->block_on([&]() -> asio::awaitable<void> {
      auto connecting = ep->connect(cc, remote, crypto::endpoint_server_name(context(9)->public_key())).value();
      auto est = connecting.established();
      auto r = co_await std::move(est);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ConnectionErrorKind::VersionMismatch) << r.error().message();
    }());
    EXPECT_EQ(clock.now(), start);
    ep.reset();
    rt->shutdown();
  }
  responder.join();
  ::close(fd);
}

// The server runs in a child process: the two ends share nothing but loopback UDP.
TEST(QuicDriver, TwoProcessesTransferBothWaysAndSeeTheCloseCode) {
  int ports[2];
  ASSERT_EQ(::pipe(ports), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ports[0]);
    int status = 1;
    {
      auto rt = async::Runtime::create({.worker_threads = 2}).value();
      auto sc = crypto::make_server_tls_config(context(9), false).value();
      sc.alpn_protocols = {kAlpn};
      auto ss = UdpDatagramSocket::bind({loopback("127.0.0.1")}).value();
      const std::uint16_t port = ss->local_addr().value().port();
      std::optional<Endpoint> ep = Endpoint::create({}, sc, std::move(ss), *rt).value();
      (void)!::write(ports[1], &port, sizeof(port));
      status = rt->block_on([](Endpoint ep) -> asio::awaitable<int> {
        auto op = ep.accept();
        auto incoming = co_await std::move(op);
        auto connecting = std::move(*incoming).accept().value();
        auto est = connecting.established();
        auto conn = (co_await std::move(est)).value();
        spawn(echo(conn));
        auto closed = conn.closed();
        auto info = co_await std::move(closed);
        co_return info.reason.kind() == ConnectionErrorKind::ApplicationClosed && info.reason.code() == 77 ? 0 : 2;
      }(*ep));
      ep.reset();  // the runtime outlives the endpoint
      rt->shutdown();
    }
    ::_exit(status);
  }
  ::close(ports[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(::read(ports[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  ::close(ports[0]);
  {
    auto rt = async::Runtime::create({.worker_threads = 2}).value();
    auto cc = crypto::make_client_tls_config(context(8), false).value();
    cc.alpn_protocols = {kAlpn};
    auto endpoint = Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({loopback("127.0.0.1")}).value(), *rt);
    std::optional<Endpoint> owner = endpoint.value();
    Endpoint& ep = *owner;
    const udp::Endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    rt->block_on([&]() -> asio::awaitable<void> {
      auto connecting = ep.connect(cc, server, crypto::endpoint_server_name(context(9)->public_key())).value();
      auto est = connecting.established();
      auto conn = (co_await std::move(est)).value();
      const Bytes a = pattern(5 << 20, 5), b = pattern(777, 6);
      auto r1 = round_trip(conn, a);
      auto r2 = round_trip(conn, b);
      EXPECT_EQ(co_await std::move(r1), a);
      EXPECT_EQ(co_await std::move(r2), b);
      conn.close(77, "finished");
      auto idle = ep.wait_idle();
      co_await std::move(idle);
    }());
    owner.reset();
    rt->shutdown();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform::quic::driver

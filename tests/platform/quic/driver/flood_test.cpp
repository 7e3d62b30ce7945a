// A server of ours in a child process under floods from the parent, over loopback UDP: Initials no
// client made, then real ClientHellos from many ports that never go on. The server keeps no state
// for the first, drops the second by the handshake timeout or refuses them within its bounds, and a
// real client moves a stream through it all the while. Then real clients that complete their
// handshakes and keep their connections, from one address and from forty: the server stays within
// its incoming bounds.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_pair.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/udp_datagram_socket.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/packet_protection.h"
#include "support/quic/client_initial.h"
#include "support/quic/endpoint_pair.h"

namespace platform::quic::driver {
namespace {

namespace asio = boost::asio;
using test::context;

const char* const kFloodAlpn = "flood/1";
constexpr auto kHandshakeTimeout = std::chrono::milliseconds(500);

udp::Endpoint flood_loopback(const char* ip = "127.0.0.1") { return udp::Endpoint(asio::ip::make_address(ip), 0); }

// What the child reports on request: its connections now and the most it ever held at once, and the
// most server connections (handshaking or established) and handshakes in progress it held at once
// since the peaks were last cleared.
struct Counts {
  std::uint64_t now;
  std::uint64_t most;
  std::uint64_t most_incoming;
  std::uint64_t most_handshakes;
  std::uint64_t heap_kib;  // what the server's heap holds now
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes its allocations hold.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// The bytes the process's allocations hold now, apart from what the allocator keeps for reuse.
std::uint64_t live_heap_kib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return __sanitizer_get_current_allocated_bytes() >> 10;
#else
  return mallinfo2().uordblks >> 10;
#endif
}

std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

// The server: accepts everything, reads each stream to its end and answers with its length.
// Requests on `request_fd`: 'q' reports the counts, 'r' clears the peaks first.
// `evict_idle_after`: how long a holder idles before a new attempt may take its slot. Connections
// from `pooled`, when given, get no share of the slots (as relayed peers behind a mapped address).
[[noreturn]] void serve(int report_fd, int request_fd, Duration handshake_timeout, Duration evict_idle_after,
                        std::optional<IpAddress> pooled) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto sc = crypto::make_server_tls_config(context(9), false).value();
  sc.alpn_protocols = {kFloodAlpn};
  auto socket = UdpDatagramSocket::bind({flood_loopback()}).value();
  const std::uint16_t port = socket->local_addr().value().port();
  EndpointConfig config;
  config.transport.handshake_timeout = handshake_timeout;
  config.transport.keep_alive = std::chrono::seconds(5);  // as a sharing device's connections have
  config.incoming.evict_idle_after = evict_idle_after;
  if (pooled) config.incoming.pooled_source = [p = *pooled](const IpAddress& ip) { return ip == p; };
  std::optional<Endpoint> ep = Endpoint::create(config, sc, std::move(socket), *rt).value();
  std::atomic<std::uint64_t> most{0}, most_incoming{0}, most_handshakes{0};
  std::atomic<bool> stop{false};
  auto raise = [](std::atomic<std::uint64_t>& peak, std::uint64_t n) {
    if (n > peak) peak = n;
  };
  std::thread sampler([&] {
    while (!stop) {
      raise(most, ep->open_connections());
      const auto incoming = ep->incoming_counts();
      raise(most_incoming, incoming.connections);
      raise(most_handshakes, incoming.handshakes);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread answer([&] {
    char c;
    while (::read(request_fd, &c, 1) == 1) {
      if (c == 'r') most_incoming = most_handshakes = 0;
      const Counts counts{ep->open_connections(), most, most_incoming, most_handshakes, live_heap_kib()};
      (void)!::write(report_fd, &counts, sizeof counts);
    }
    stop = true;
  });
  (void)!::write(report_fd, &port, sizeof port);
  rt->block_on([](Endpoint ep) -> asio::awaitable<void> {
    for (;;) {
      auto op = ep.accept();
      auto incoming = co_await std::move(op);
      if (!incoming) co_return;
      auto connecting = std::move(*incoming).accept();
      if (!connecting) continue;
      async::spawn([](Connecting connecting) -> asio::awaitable<void> {
        auto est = connecting.established();
        auto conn = co_await std::move(est);
        if (!conn) co_return;
        for (;;) {
          auto op = conn->accept_bi();
          auto streams = co_await std::move(op);
          if (!streams) co_return;
          std::uint64_t n = 0;
          for (;;) {
            auto rd = streams->second.read_chunk(1 << 20);
            auto chunk = co_await std::move(rd);
            if (!chunk || !*chunk) break;
            n += (*chunk)->size();
          }
          auto wr = streams->first.write_all(std::span(reinterpret_cast<const std::uint8_t*>(&n), sizeof n));
          co_await std::move(wr);
          (void)streams->first.finish();
        }
      }(std::move(*connecting)));
    }
  }(*ep));
  ::_exit(0);
}

struct Child {
  pid_t pid = -1;
  int report = -1, request = -1;
  std::uint16_t port = 0;

  explicit Child(Duration handshake_timeout = kHandshakeTimeout, Duration evict_idle_after = std::chrono::seconds(60),
                 int pooled_last_octet = 0) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid = ::fork();
    if (pid == 0) {
      // The server runs as this test binary anew, with AddressSanitizer's quarantine off: freed
      // memory held back for checking would count as resident and hide what the server keeps.
      ::close(up[0]);
      ::close(down[1]);
      auto ms = [](Duration d) { return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
      const std::string fds = std::to_string(up[1]) + "," + std::to_string(down[0]) + "," + ms(handshake_timeout) +
                              "," + ms(evict_idle_after) + "," + std::to_string(pooled_last_octet);
      ::setenv("KESTRUNE_FLOOD_SERVER", fds.c_str(), 1);
      ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:detect_leaks=0", 1);
      const char* argv[] = {"flood_server", "--gtest_filter=QuicFlood.ServerProcess", nullptr};
      ::execv("/proc/self/exe", const_cast<char**>(argv));
      ::_exit(127);
    }
    ::close(up[1]);
    ::close(down[0]);
    report = up[0];
    request = down[1];
    EXPECT_EQ(::read(report, &port, sizeof port), static_cast<ssize_t>(sizeof port));
  }
  ~Child() {
    ::close(request);
    ::close(report);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // `clear_peaks`: the incoming peaks start afresh (reported as they are now).
  Counts counts(bool clear_peaks = false) const {
    Counts c{};
    const char q = clear_peaks ? 'r' : 'q';
    EXPECT_EQ(::write(request, &q, 1), 1);
    EXPECT_EQ(::read(report, &c, sizeof c), static_cast<ssize_t>(sizeof c));
    return c;
  }
};

// A plain UDP socket on loopback for sending datagrams nobody answers.
struct RawSocket {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ~RawSocket() { ::close(fd); }
  void bind_any() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void send(std::uint16_t port, ByteSpan d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
};

// `n` datagrams shaped like client Initials (v1, an 8-byte destination id, 1200 bytes) whose
// protection is noise.
void junk_initials(std::uint16_t port, int n) {
  RawSocket s;
  auto random = quic::testing::seeded_random(42);
  Bytes d(1200);
  for (int i = 0; i < n; ++i) {
    random(d);
    const std::uint8_t head[] = {0xc3, 0, 0, 0, 1, 8};
    std::copy(std::begin(head), std::end(head), d.begin());
    d[14] = 8;      // source id length
    d[23] = 0;      // no token
    d[24] = 0x44;   // Length, two bytes: the rest of the datagram (1174)
    d[25] = 0x96;
    s.send(port, d);
    if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // socket buffers
  }
}

// `n` real ClientHellos from `ports` sockets, each a fresh attempt's first Initial, of which
// nothing that comes back is ever read. One client makes the ClientHello; each attempt carries it
// in an Initial of its own destination id (sealed with that id's keys), as a client would.
void hanging_hellos(std::uint16_t port, int n, int ports) {
  quic::Endpoint core(ConnectionConfig{}, quic::testing::seeded_random(7));
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  cc.alpn_protocols = {kFloodAlpn};
  PeerAddress server;
  server.ip = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  server.port = port;
  core.connect(cc, crypto::endpoint_server_name(context(9)->public_key()), server, Instant{});
  Bytes first = core.poll_transmit(Instant{}).value().contents;
  auto h = parse_packet_header(first, 8).value();
  auto keys = crypto::initial_protectors(h.dcid.bytes(), crypto::Side::Server);
  auto u = remove_header_protection(first, h, keys.rx).value();
  const auto payload = open_payload(first, h, u, decode_packet_number(std::nullopt, u.truncated_pn, u.pn_length), keys.rx);
  ASSERT_TRUE(payload);
  const Bytes frames(payload->begin(), payload->end());
  std::vector<RawSocket> sockets(static_cast<std::size_t>(ports));
  for (RawSocket& s : sockets) s.bind_any();
  auto random = quic::testing::seeded_random(11);
  for (int i = 0; i < n; ++i) {
    // The source id stays the one the ClientHello's transport parameters name.
    Bytes dcid(8);
    random(dcid);
    const Bytes d = quic::testing::client_initial(*ConnectionId::from(dcid), h.scid, frames);
    sockets[static_cast<std::size_t>(i % ports)].send(port, d);
    if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The child's side of the flood test (skipped when run on its own).
TEST(QuicFlood, ServerProcess) {
  const char* fds = std::getenv("KESTRUNE_FLOOD_SERVER");
  if (!fds) GTEST_SKIP() << "only run as the flood test's server";
  int report = -1, request = -1;
  long handshake_timeout_ms = 0, evict_ms = 0;
  int pooled_octet = 0;
  ASSERT_EQ(std::sscanf(fds, "%d,%d,%ld,%ld,%d", &report, &request, &handshake_timeout_ms, &evict_ms, &pooled_octet), 5);
  std::optional<IpAddress> pooled;
  if (pooled_octet != 0)
    pooled = IpAddress{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, static_cast<std::uint8_t>(pooled_octet)};
  serve(report, request, std::chrono::milliseconds(handshake_timeout_ms), std::chrono::milliseconds(evict_ms), pooled);
}

// A stream through the server and back: once it is answered the server has read every datagram
// that reached its socket before the stream did.
asio::awaitable<bool> answered(Connection conn) {
  auto op = conn.open_bi();
  auto streams = co_await std::move(op);
  if (!streams) co_return false;
  const std::uint8_t one = 1;
  auto wr = streams->first.write_all(std::span(&one, 1));
  if (!(co_await std::move(wr))) co_return false;
  (void)streams->first.finish();
  auto rd = streams->second.read_to_end(64);
  auto answer = co_await std::move(rd);
  co_return answer && answer->size() == sizeof(std::uint64_t);
}

TEST(QuicFlood, ServerKeepsNoStateForJunkDropsHangingHandshakesAndServesARealClientThroughout) {
  Child child;
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  cc.alpn_protocols = {kFloodAlpn};
  std::optional<Endpoint> ep = Endpoint::create({}, std::nullopt, UdpDatagramSocket::bind({flood_loopback()}).value(), *rt).value();
  const udp::Endpoint server(asio::ip::make_address("127.0.0.1"), child.port);
  constexpr std::size_t kStream = 64 << 20;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto connecting = ep->connect(cc, server, crypto::endpoint_server_name(context(9)->public_key())).value();
    auto est = connecting.established();
    auto conn = (co_await std::move(est)).value();
    EXPECT_EQ(child.counts().now, 1u);
    // Junk alone first, so the memory it leaves is not mixed with the transfer's buffers. A first
    // round warms the receive path up (the allocator's caches, buffers touched once); what the next
    // 20,000 leave behind, once the server has read them all, is what they cost.
    junk_initials(child.port, 10000);
    auto warmed = answered(conn);
    EXPECT_TRUE(co_await std::move(warmed));
    const Counts before_junk = child.counts();
    const std::uint64_t rss_before = resident_kib(child.pid);
    junk_initials(child.port, 20000);
    auto read_all = answered(conn);
    EXPECT_TRUE(co_await std::move(read_all));
    const Counts after_junk = child.counts();
    EXPECT_EQ(after_junk.now, 1u);
    EXPECT_EQ(after_junk.most, 1u);  // not one of them made a connection
    const std::uint64_t rss_after = resident_kib(child.pid);
    std::fprintf(stderr, "flood: 20000 junk Initials, server resident %llu -> %llu KiB, heap %llu -> %llu KiB\n",
                 static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_after),
                 static_cast<unsigned long long>(before_junk.heap_kib),
                 static_cast<unsigned long long>(after_junk.heap_kib));
    // What the server holds says whether it kept state for them: a map entry for each would be a
    // megabyte. Resident memory also moves with the allocator's caches of whichever worker threads
    // read the flood, so it only bounds a copy of every datagram kept (20,000 x 1,200 bytes).
    EXPECT_LT(after_junk.heap_kib, before_junk.heap_kib + 256)
        << "heap KiB before " << before_junk.heap_kib << ", after " << after_junk.heap_kib;
    EXPECT_LT(rss_after, rss_before + 16384) << "resident KiB before " << rss_before << ", after " << rss_after;

    // The transfer runs while both floods go on.
    auto transfer = async::spawn(*rt, [](Connection conn) -> asio::awaitable<std::uint64_t> {
      auto op = conn.open_bi();
      auto streams = (co_await std::move(op)).value();
      const Bytes block(1 << 20, 0x5a);
      for (std::size_t sent = 0; sent < kStream; sent += block.size()) {
        auto wr = streams.first.write_all(block);
        if (!(co_await std::move(wr))) co_return 0;
      }
      (void)streams.first.finish();
      auto rd = streams.second.read_to_end(64);
      auto answer = co_await std::move(rd);
      std::uint64_t n = 0;
      if (answer && answer->size() == sizeof n) std::memcpy(&n, answer->data(), sizeof n);
      co_return n;
    }(conn));
    std::atomic<bool> flooded{false};
    std::thread flood([&] {
      junk_initials(child.port, 20000);
      hanging_hellos(child.port, 3000, 300);
      flooded = true;
    });
    while (!flooded) {  // without holding up this runtime's thread
      auto wait = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(5));
      co_await std::move(wait);
    }
    flood.join();
    const Counts after_hellos = child.counts();
    EXPECT_LE(after_hellos.most, 1u + quic::IncomingLimits{}.max_handshakes);
    std::fprintf(stderr, "flood: 3000 hanging ClientHellos, at most %llu connections at once\n",
                 static_cast<unsigned long long>(after_hellos.most));
    // Past the handshake timeout every attempt that went nowhere is gone. Polled, since a loaded machine
    // may still be working through the flood when the timeout has passed; the bound stays well short of
    // the idle timeout, so only the handshake timeout can have dropped them.
    const auto deadline = std::chrono::steady_clock::now() + kHandshakeTimeout + std::chrono::seconds(10);
    auto left = child.counts().now;
    while (left != 1u && std::chrono::steady_clock::now() < deadline) {
      auto pause = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(100));
      co_await std::move(pause);
      left = child.counts().now;
    }
    EXPECT_EQ(left, 1u);

    auto join = transfer.join();
    EXPECT_EQ((co_await std::move(join)).value_or(0), kStream);
    conn.close(0, "done");
  }());
  ep.reset();
  rt->shutdown();
}

// Real clients dialling at once, each lane one attempt after another, `attempts` among all lanes;
// each connection that comes up is kept in `kept`.
struct Dialling {
  std::mutex mu;
  std::vector<Connection> kept;
  std::atomic<int> attempts{0};
  std::atomic<int> established{0}, refused{0}, failed{0};
};

asio::awaitable<void> dial(Endpoint ep, crypto::TlsClientConfig tls, udp::Endpoint server, int attempts,
                           std::shared_ptr<Dialling> d) {
  while (d->attempts.fetch_add(1) < attempts) {
    auto connecting = ep.connect(tls, server, crypto::endpoint_server_name(context(9)->public_key()));
    if (!connecting) {
      ++d->failed;
      continue;
    }
    auto est = connecting->established();
    auto conn = co_await std::move(est);
    if (conn) {
      ++d->established;
      std::lock_guard lock(d->mu);
      d->kept.push_back(std::move(*conn));
    } else if (conn.error().kind() == ConnectionErrorKind::ConnectionClosed &&
               conn.error().code() == static_cast<std::uint64_t>(TransportErrorCode::ConnectionRefused)) {
      ++d->refused;
      // A refused client tries again a moment later, as a real one would, rather than at once.
      auto pause = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(10));
      co_await std::move(pause);
    } else {
      ++d->failed;
    }
  }
}

TEST(QuicFlood, HandshakesFromOneAddressThenFromFortyStayWithinTheIncomingBounds) {
  // A handshake timeout the loaded machine's handshakes keep well within.
  Child child(std::chrono::seconds(10));
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  cc.alpn_protocols = {kFloodAlpn};
  const udp::Endpoint server(asio::ip::make_address("127.0.0.1"), child.port);
  const quic::IncomingLimits limits;
  EndpointConfig client_config;
  client_config.transport.idle_timeout = std::chrono::seconds(10);  // no attempt may hang the test for long
  const std::uint64_t rss_before = resident_kib(child.pid);
  std::uint64_t rss_peak = rss_before;

  struct Phase {
    const char* name;
    int addresses;
    int lanes_per_address;
    std::size_t most_handshakes;  // the bound that applies
  };
  for (const Phase& phase : {Phase{"one address", 1, 20, limits.max_handshakes_per_ip},
                             Phase{"forty addresses", 40, 1, limits.max_handshakes}}) {
    SCOPED_TRACE(phase.name);
    std::vector<Endpoint> clients;
    for (int a = 1; a <= phase.addresses; ++a) {
      const std::string ip = "127.0.0." + std::to_string(a);
      clients.push_back(
          Endpoint::create(client_config, std::nullopt, UdpDatagramSocket::bind({flood_loopback(ip.c_str())}).value(), *rt)
              .value());
    }
    auto d = std::make_shared<Dialling>();
    (void)child.counts(true);
    rt->block_on([&]() -> asio::awaitable<void> {
      std::vector<async::JoinHandle<void>> lanes;
      for (const Endpoint& ep : clients)
        for (int l = 0; l < phase.lanes_per_address; ++l) lanes.push_back(async::spawn(*rt, dial(ep, cc, server, 200, d)));
      for (auto& lane : lanes) {
        auto join = lane.join();
        co_await std::move(join);
      }
    }());
    const Counts peak = child.counts();
    rss_peak = std::max(rss_peak, resident_kib(child.pid));
    std::fprintf(stderr,
                 "flood (%s): 200 attempts, %d established, %d refused, %d failed; server held at most %llu "
                 "connections, %llu handshakes\n",
                 phase.name, d->established.load(), d->refused.load(), d->failed.load(),
                 static_cast<unsigned long long>(peak.most_incoming), static_cast<unsigned long long>(peak.most_handshakes));
    EXPECT_LE(peak.most_incoming, limits.max_connections);
    EXPECT_LE(peak.most_handshakes, phase.most_handshakes);
    EXPECT_EQ(d->established + d->refused + d->failed, 200);
    EXPECT_GT(d->refused, 0);  // the flood did press on the bounds
    EXPECT_LE(static_cast<std::size_t>(d->established), limits.max_connections);
    if (phase.addresses > 1) {
      EXPECT_EQ(peak.most_incoming, limits.max_connections);  // and reached the connection bound
    }

    // Every connection closed, the server lets go of them all.
    {
      std::lock_guard lock(d->mu);
      for (Connection& c : d->kept) c.close(0, "done");
      d->kept.clear();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::uint64_t left = child.counts().now;
    while (left != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      left = child.counts().now;
    }
    EXPECT_EQ(left, 0u);
    clients.clear();
  }
  // What the connections may hold is their send windows (nothing is written here) and their fixed
  // state, at most 1 MiB each: the server's growth stays within that share.
  std::fprintf(stderr, "flood: server resident %llu KiB before, at most %llu KiB\n",
               static_cast<unsigned long long>(rss_before), static_cast<unsigned long long>(rss_peak));
  EXPECT_LT(rss_peak, rss_before + limits.max_connections * 1024);
  rt->shutdown();
}

// `size` bytes on a stream of `conn`, answered with their count by the flood server.
asio::awaitable<std::uint64_t> send_counted(Connection conn, std::size_t size) {
  auto op = conn.open_bi();
  auto streams = co_await std::move(op);
  if (!streams) co_return 0;
  const Bytes block(1 << 20, 0x5a);
  for (std::size_t sent = 0; sent < size; sent += block.size()) {
    auto wr = streams->first.write_all(block);
    if (!(co_await std::move(wr))) co_return 0;
  }
  (void)streams->first.finish();
  auto rd = streams->second.read_to_end(64);
  auto answer = co_await std::move(rd);
  std::uint64_t n = 0;
  if (answer && answer->size() == sizeof n) std::memcpy(&n, answer->data(), sizeof n);
  co_return n;
}

// Holders that complete their handshakes and then only answer keep-alives, more than the server has
// slots for: once they idled past the eviction delay a real client is taken at its first attempt, and
// it moves 16 MiB while fresh holders press on the slots again; its connection, with a stream open,
// is never the one that gives way.
TEST(QuicFlood, IdleHoldersGiveWayToARealClientAtItsFirstAttemptAndItsTransferIsNeverEvicted) {
  const auto evict = std::chrono::seconds(2);  // shorter than the default: the test waits it out
  const quic::IncomingLimits limits;
  constexpr std::size_t kTransfer = 16 << 20;
  constexpr int kPooled = 200;  // the last octet of the address that stands for many peers
  struct Phase {
    const char* name;
    int addresses;  // 127.0.0.1 on (or the pooled address alone)
    int lanes_per_address;
    int attempts;
    bool pooled;
  };
  const Phase phases[] = {
      {"2,000 handshakes from 250 addresses", 250, 1, 2000, false},
      {"100 from one address, three at a time", 1, 3, 100, false},
      {"64 through one pooled address", 1, 4, 64, true},
  };
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  cc.alpn_protocols = {kFloodAlpn};
  EndpointConfig client_config;
  client_config.transport.idle_timeout = std::chrono::seconds(30);  // the server's keep-alives hold them
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    Child child(std::chrono::seconds(10), evict, phase.pooled ? kPooled : 0);
    const udp::Endpoint server(asio::ip::make_address("127.0.0.1"), child.port);
    const std::uint64_t rss_before = resident_kib(child.pid);
    auto address = [&](int a) { return "127.0.0." + std::to_string(phase.pooled ? kPooled : a); };
    std::vector<Endpoint> holders;
    for (int a = 1; a <= phase.addresses; ++a)
      holders.push_back(Endpoint::create(client_config, std::nullopt,
                                         UdpDatagramSocket::bind({flood_loopback(address(a).c_str())}).value(), *rt)
                            .value());
    auto flood = [&](int attempts) {
      auto d = std::make_shared<Dialling>();
      rt->block_on([&]() -> asio::awaitable<void> {
        std::vector<async::JoinHandle<void>> lanes;
        for (const Endpoint& ep : holders)
          for (int l = 0; l < phase.lanes_per_address; ++l)
            lanes.push_back(async::spawn(*rt, dial(ep, cc, server, attempts, d)));
        for (auto& lane : lanes) {
          auto join = lane.join();
          co_await std::move(join);
        }
      }());
      return d;
    };
    (void)child.counts(true);
    auto held = flood(phase.attempts);
    const Counts peak = child.counts();
    const std::uint64_t rss_flood = resident_kib(child.pid);
    std::fprintf(stderr,
                 "flood (%s): %d established, %d refused, %d failed; server held at most %llu connections; "
                 "resident %llu -> %llu KiB\n",
                 phase.name, held->established.load(), held->refused.load(), held->failed.load(),
                 static_cast<unsigned long long>(peak.most_incoming), static_cast<unsigned long long>(rss_before),
                 static_cast<unsigned long long>(rss_flood));
    EXPECT_LE(peak.most_incoming, limits.max_connections);
    EXPECT_LT(rss_flood, rss_before + limits.max_connections * 1024);
    if (!phase.pooled && phase.addresses == 1) EXPECT_LE(peak.most_incoming, limits.max_connections_per_source);
    else EXPECT_EQ(peak.most_incoming, limits.max_connections);  // the holders took every slot

    // The holders idle past the eviction delay (kept open by the server's keep-alives).
    std::this_thread::sleep_for(evict + std::chrono::seconds(1));
    const std::string own = phase.pooled ? address(0) : "127.0.0.251";
    std::optional<Endpoint> receiver =
        Endpoint::create(client_config, std::nullopt, UdpDatagramSocket::bind({flood_loopback(own.c_str())}).value(), *rt)
            .value();
    std::optional<Connection> conn;
    rt->block_on([&]() -> asio::awaitable<void> {
      auto connecting = receiver->connect(cc, server, crypto::endpoint_server_name(context(9)->public_key()));
      if (!connecting) co_return;
      auto est = connecting->established();
      auto c = co_await std::move(est);
      if (c) conn = std::move(*c);
      else ADD_FAILURE() << "the real client's first attempt failed: " << c.error().message();
    }());
    ASSERT_TRUE(conn);
    // Its transfer runs while fresh holders take the idle ones' slots.
    auto transfer = async::spawn(*rt, send_counted(*conn, kTransfer));
    auto pressing = flood(phase.attempts / 2 + limits.max_connections);
    std::uint64_t moved = 0;
    rt->block_on([&]() -> asio::awaitable<void> {
      auto join = transfer.join();
      moved = (co_await std::move(join)).value_or(0);
    }());
    EXPECT_EQ(moved, kTransfer);
    EXPECT_GT(pressing->refused + pressing->established, 0);
    conn->close(0, "done");
    for (auto* d : {&held, &pressing}) {
      std::lock_guard lock((*d)->mu);
      for (Connection& c : (*d)->kept) c.close(0, "done");
      (*d)->kept.clear();
    }
    conn.reset();
    receiver.reset();
    holders.clear();
  }
  rt->shutdown();
}

}  // namespace
}  // namespace platform::quic::driver

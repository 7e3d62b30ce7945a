// Our QUIC driver over the socket's datagram adapter on both ends, on loopback.

#include <gtest/gtest.h>

#include "corvane/quic_transport_config.h"
#include "corvane/socket/transport.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/driver_pair.h"

namespace corvane::socket {
namespace {

namespace udp = platform::udp;
namespace asio = boost::asio;
namespace async = platform::async;
namespace driver = platform::quic::driver;
namespace crypto = platform::quic::crypto;
namespace tr = corvane::socket::transports;

// A socket record and its adapter over one IP transport bound to `ip`.
struct Side {
  // The socket record outlives the adapter here. The test later moves `adapter` into an endpoint,
  // and `sock` is what keeps the counters readable after that.
  std::shared_ptr<Socket> sock;
  std::unique_ptr<Transport> adapter;
  udp::Endpoint addr;

  // The configuration alternative follows the family of the parsed address, and port 0 leaves the
  // choice of port to the system. That is why `addr` is read back from the bound transports and
  // not built from `ip`.
  explicit Side(const char* ip) {
    const auto a = asio::ip::make_address(ip);
    tr::ip::IpTransportConfig cfg =
        a.is_v4() ? tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V4{{a.to_v4(), 8}, 0, true, false})
                  : tr::ip::IpTransportConfig(tr::ip::IpTransportConfig::V6{{a.to_v6(), 128}, 0, 0, true, false});
    auto metrics = std::make_shared<Metrics>();
    auto t = tr::bind_sockets({{cfg}}, {}, metrics, async::CancellationToken()).value();
    addr = t.local_addrs().at(0).as_ip() ? *t.local_addrs().at(0).as_ip() : udp::Endpoint();
    remote_map::RemoteActors actors;
    // Both watches are taken from `t` here because `t` is moved into the adapter two statements
    // later.
    sock = std::make_shared<Socket>(actors.read_only(), mapped_addrs::MappedAddrs{}, t.local_addrs_watch(),
                                    t.home_relay_watch());
    // This is the same object that was given to `bind_sockets`, so the byte counts of the IP
    // transport and the datagram counts of the adapter can be read through one `m()`.
    sock->metrics.socket = metrics;
    adapter = std::make_unique<Transport>(sock, std::move(t));
  }
  Metrics& m() const { return *sock->metrics.socket; }
};

// Runs the driver with the connection settings and send window of the default QUIC configuration,
// so the transfer is subject to those limits. The remaining fields keep the defaults of
// `EndpointConfig`.
driver::EndpointConfig device_config() {
  const auto t = default_quic_transport_config();
  driver::EndpointConfig c;
  c.transport = t->connection;
  c.send_window = t->send_window;
  return c;
}

// The shift term makes neighbouring 4096-byte blocks differ: byte 0 is 0, while byte 4096 is 1,
// since 4096 * 131 is a multiple of 256. Swapped or repeated blocks therefore show up in the
// comparison. The pattern itself repeats after 1 MiB.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

class AdapterOverLoopback : public ::testing::TestWithParam<const char*> {};

TEST_P(AdapterOverLoopback, OurDriverMovesAStreamBitExactOverTheAdapterOnBothEnds) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  Side server(GetParam());
  Side client(GetParam());
  auto server_ctx = driver::test::context(9);
  auto client_ctx = driver::test::context(8);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(client_ctx, false).value();
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  // Only the `adapter` members are moved out below. These pointers reach the metrics, which stay
  // with the `Side` objects.
  Side* s = &server;
  Side* c = &client;
  const udp::Endpoint dial = server.addr;  // the server's plain IP address
  auto server_ep = driver::Endpoint::create(device_config(), sc, std::move(server.adapter), *rt).value();
  auto client_ep = driver::Endpoint::create(device_config(), std::nullopt, std::move(client.adapter), *rt).value();
  const auto data = pattern(64 << 20);
  const std::string name = crypto::endpoint_server_name(server_ctx->public_key());

  const bool same = rt->block_on([&]() -> asio::awaitable<bool> {
    auto op = driver::test::connect_pair(*rt, client_ep, server_ep, cc, dial, name);
    auto [conn, accepted] = co_await std::move(op);
    // The reader starts before the write, so that received data is drained while `write_all` is
    // still running; otherwise flow control could hold the writer back. The connection is a
    // parameter and not a capture, because the lambda object is a temporary while the coroutine
    // keeps its own parameters.
    auto reader = async::spawn(*rt, [](driver::Connection a) -> asio::awaitable<std::vector<std::uint8_t>> {
      auto op = a.accept_bi();
      auto streams = (co_await std::move(op)).value();
      // The limit of 65 MiB leaves room above the 64 MiB that are sent.
      auto rd = streams.second.read_to_end(65 << 20);
      co_return (co_await std::move(rd)).value();
    }(accepted));
    auto open = conn.open_bi();
    auto streams = (co_await std::move(open)).value();
    auto wr = streams.first.write_all(data);
    EXPECT_TRUE((co_await std::move(wr)).has_value());
    // Ends the stream, without which `read_to_end` would keep waiting.
    EXPECT_TRUE(streams.first.finish().has_value());
    // The join comes before `close`, as closing the connection earlier could cut off data still in
    // flight.
    auto join = reader.join();
    auto got = (co_await std::move(join)).value();
    conn.close(0, "done");
    co_return got == data;
  }());
  EXPECT_TRUE(same);
  const bool v4 = dial.address().is_v4();
  // A lower bound only: packet headers and retransmissions add to the payload bytes.
  EXPECT_GE((v4 ? c->m().send_ipv4 : c->m().send_ipv6).get(), data.size());
  EXPECT_GE((v4 ? s->m().recv_data_ipv4 : s->m().recv_data_ipv6).get(), data.size());
  EXPECT_EQ((v4 ? s->m().recv_data_ipv6 : s->m().recv_data_ipv4).get(), 0u);
  // 67108864 / 1500 gives 44739, a floor for the number of datagrams.
  EXPECT_GE(s->m().recv_datagrams.get(), data.size() / 1500);
  EXPECT_GT(c->m().recv_datagrams.get(), 0u);  // acknowledgements
  rt->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Families, AdapterOverLoopback, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace corvane::socket

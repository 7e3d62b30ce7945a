#include "platform/quic/driver/connection.h"

#include <gtest/gtest.h>

#include "platform/async/clock.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"

namespace platform::quic::driver {
namespace {

namespace asio = boost::asio;
using async::spawn;

std::shared_ptr<const crypto::TlsContext> context(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return std::make_shared<const crypto::TlsContext>(seed, crypto::default_crypto_provider());
}

udp::Endpoint loopback() { return udp::Endpoint(asio::ip::make_address("127.0.0.1"), 0); }

// Waits for the next event of `kind` on `conn`, skipping others; none when the stream ends.
asio::awaitable<std::optional<PathEvent>> next_of(Connection conn, PathEvent::Kind kind) {
  for (;;) {
    auto op = conn.next_path_event();
    auto e = co_await std::move(op);
    if (!e || e->kind == kind) co_return e;
  }
}

// Path handles over loopback: a second path on the same socket pair (from the explicit local IP),
// its events, status, statistics and close.
TEST(QuicDriverPaths, OpenEventsStatusAndCloseThroughTheHandles) {
  auto rt = async::Runtime::create({.worker_threads = 2}).value();
  EndpointConfig config;
  config.transport.max_concurrent_paths = 8;
  auto server_ctx = context(9);
  auto sc = crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = crypto::make_client_tls_config(context(8), false).value();
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  auto ss = UdpDatagramSocket::bind({loopback()}).value();
  const udp::Endpoint server_addr = udp::from_ipv6_form(ss->local_addr().value());
  std::optional<Endpoint> server = Endpoint::create(config, sc, std::move(ss), *rt).value();
  std::optional<Endpoint> client =
      Endpoint::create(config, std::nullopt, UdpDatagramSocket::bind({loopback()}).value(), *rt).value();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto accepted = spawn(*rt, [](Endpoint ep) -> asio::awaitable<Connection> {
      auto op = ep.accept();
      auto incoming = co_await std::move(op);
      auto connecting = std::move(*incoming).accept().value();
      auto est = connecting.established();
      co_return (co_await std::move(est)).value();
    }(*server));
    auto connecting = client->connect(cc, server_addr, crypto::endpoint_server_name(server_ctx->public_key())).value();
    auto est = connecting.established();
    Connection c = (co_await std::move(est)).value();
    auto join = accepted.join();
    Connection s = (co_await std::move(join)).value();

    EXPECT_EQ(s.open_path(server_addr, std::nullopt, PathStatus::Available).error(), OpenPathError::ServerMayNotOpen);
    // The server's ids for a new path come after the handshake: retry while they are on their way.
    error::Result<PathId, OpenPathError> id = tl::unexpected(OpenPathError::ConnectionIdsExhausted);
    for (int i = 0; i < 200 && !id; ++i) {
      id = c.open_path(server_addr, asio::ip::make_address("127.0.0.1"), PathStatus::Backup);
      if (!id) {
        EXPECT_TRUE(is_retryable(id.error())) << to_string(id.error());
        auto nap = async::sleep_for(async::Clock::real(), std::chrono::milliseconds(5));
        co_await std::move(nap);
      }
    }
    if (!id) {
      ADD_FAILURE() << "no path";
      co_return;
    }
    EXPECT_EQ(*id, 1u);
    auto up = next_of(c, PathEvent::Kind::Established);
    auto e = co_await std::move(up);
    EXPECT_TRUE(e && e->path == *id);
    auto np = c.network_path(*id);
    EXPECT_TRUE(np && np->local_ip);
    EXPECT_EQ(c.set_path_status(*id, PathStatus::Available).value(), PathStatus::Backup);
    // The server hears Backup (the path opened so) and then Available, in that order.
    std::vector<PathStatus> heard;
    while (heard.size() < 2) {
      auto remote = next_of(s, PathEvent::Kind::RemoteStatus);
      auto rs = co_await std::move(remote);
      if (!rs) break;
      heard.push_back(rs->status);
    }
    EXPECT_EQ(heard, (std::vector<PathStatus>{PathStatus::Backup, PathStatus::Available}));
    EXPECT_TRUE(c.ping_path(*id));
    EXPECT_EQ(c.set_path_max_idle_timeout(*id, std::chrono::seconds(30)).value(), std::nullopt);
    auto stats = c.path_stats(*id);
    EXPECT_TRUE(stats && stats->sent_packets > 0);

    EXPECT_TRUE(c.close_path(*id));
    EXPECT_EQ(c.close_path(*id).error(), ClosePathError::AlreadyClosed);
    EXPECT_EQ(c.close_path(0).error(), ClosePathError::LastOpenPath);
    auto gone = next_of(c, PathEvent::Kind::Abandoned);
    auto ab = co_await std::move(gone);
    EXPECT_TRUE(ab && ab->reason == PathAbandonReason::ApplicationClosed);
    auto discarded = next_of(c, PathEvent::Kind::Discarded);
    auto di = co_await std::move(discarded);
    EXPECT_TRUE(di && di->path == *id);
    EXPECT_FALSE(c.path_stats(*id));

    // A network change that leaves no path standing: a fresh path replaces path 0.
    client->handle_network_change([](const NetworkPath&) { return false; });
    auto zero_gone = next_of(c, PathEvent::Kind::Abandoned);
    auto z = co_await std::move(zero_gone);
    EXPECT_TRUE(z && z->path == 0 && z->reason == PathAbandonReason::UnusableAfterNetworkChange);
    auto fresh = next_of(c, PathEvent::Kind::Established);
    auto f = co_await std::move(fresh);
    EXPECT_TRUE(f && f->path > *id);

    // Once the connection has ended the event stream ends too.
    c.close(0, "done");
    auto end = next_of(c, PathEvent::Kind::Established);
    EXPECT_FALSE(co_await std::move(end));
    EXPECT_EQ(c.set_path_status(0, PathStatus::Backup).error(), PathError::Closed);
    auto cl = c.closed();
    auto closed = co_await std::move(cl);
    EXPECT_FALSE(closed.paths.empty());
  }());
  client.reset();
  server.reset();
  rt->shutdown();
}

}  // namespace
}  // namespace platform::quic::driver

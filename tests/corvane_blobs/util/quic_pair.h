#pragma once
// A client and a server QUIC connection over loopback in one test process, for the blob stream code.

#include <functional>
#include <optional>

#include "platform/async/runtime.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/quic/driver/connection.h"
#include "platform/quic/driver/driver_pair.h"
#include "platform/quic/driver/endpoint.h"
#include "platform/quic/driver/udp_datagram_socket.h"

namespace corvane_blobs::testing {

// Runs `run` with both ends; `server_stream_window` (when not 0) bounds the server's stream credit.
inline void with_quic_pair(
    const std::function<boost::asio::awaitable<void>(platform::quic::driver::Connection,
                                                     platform::quic::driver::Connection)>& run,
    std::uint64_t server_stream_window = 0) {
  namespace asio = boost::asio;
  namespace quic = platform::quic;
  namespace udp = platform::udp;
  auto rt = platform::async::Runtime::create({.worker_threads = 2}).value();
  quic::driver::EndpointConfig server_config;
  // The limit is on what the server receives, so it is the client's writes that stall: with 4096,
  // a 16 KiB client write cannot finish until the server reads.
  if (server_stream_window != 0) server_config.transport.stream_receive_window = server_stream_window;
  auto server_ctx = quic::driver::test::context(9);
  auto sc = quic::crypto::make_server_tls_config(server_ctx, false).value();
  auto cc = quic::crypto::make_client_tls_config(quic::driver::test::context(8), false).value();
  // Both sides need a common protocol name, or the TLS handshake fails.
  sc.alpn_protocols = cc.alpn_protocols = {"test/1"};
  const udp::Endpoint lo(asio::ip::make_address("127.0.0.1"), 0);
  auto ss = quic::driver::UdpDatagramSocket::bind({lo}).value();
  // Port 0 lets the system pick a port, so the address is known only after the bind, and must be
  // read before `ss` is moved away.
  const udp::Endpoint server_addr = udp::from_ipv6_form(ss->local_addr().value());
  std::optional<quic::driver::Endpoint> server = quic::driver::Endpoint::create(server_config, sc, std::move(ss), *rt).value();
  std::optional<quic::driver::Endpoint> client =
      quic::driver::Endpoint::create({}, std::nullopt, quic::driver::UdpDatagramSocket::bind({lo}).value(), *rt).value();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto op = quic::driver::test::connect_pair(*rt, *client, *server, cc, server_addr,
                                               quic::crypto::endpoint_server_name(server_ctx->public_key()));
    auto ends = co_await std::move(op);
    co_await run(ends.first, ends.second);
    ends.first.close(0, "done");
  }());
}

}  // namespace corvane_blobs::testing

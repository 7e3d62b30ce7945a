/*
 * Stands up a QUIC endpoint on a UDP socket and drives it from a single loop. `create` builds the
 * TLS settings, the socket, the endpoint and the loop in that order, and returns at the first
 * failure, so a caller never holds a half-built server. `run` then alternates between bookkeeping
 * on its connections and one turn of the loop.
 */
#include "qad_server.h"

#include <map>
#include <optional>
#include <string>

#include "platform/quic/crypto/tls_config.h"

namespace qad_server {

namespace crypto = platform::quic::crypto;
namespace quic = platform::quic;

QadServer::~QadServer() = default;

platform::error::Result<std::unique_ptr<QadServer>, platform::error::Error> QadServer::create(
    std::string_view chain_pem, std::string_view key_pem, const platform::udp::Endpoint& bind) {
  auto tls = crypto::make_x509_server_tls_config(crypto::default_crypto_provider(), chain_pem, key_pem);
  if (!tls) return platform::error::unexpected(platform::error::Error(tls.error().chain()));
  tls->alpn_protocols = {"/corvane-qad/0"};
  auto socket = platform::udp::UdpSocket::bind(bind);
  if (!socket) return platform::error::unexpected(platform::error::Error(socket.error().chain()));
  // Read before the socket is moved into the loop; with port 0 this is where the port picked by
  // the system becomes known.
  auto local = (*socket)->local_addr();
  if (!local) return platform::error::unexpected(platform::error::Error(local.error().chain()));

  // Plain `new`, since the constructor is private and `std::make_unique` could not reach it.
  std::unique_ptr<QadServer> server(new QadServer());
  server->local_ = *local;
  quic::ConnectionConfig config;
  config.address_discovery = quic::AddressDiscoveryRole::Send;
  config.idle_timeout = std::chrono::seconds(30);
  server->endpoint_ = std::make_unique<quic::Endpoint>(config);
  server->endpoint_->set_server_config(*tls);
  // The loop refers to the endpoint, so `endpoint_` must be set first and must outlive `loop_`;
  // the member order destroys the loop first.
  server->loop_ = std::make_unique<quic_interop::UdpLoop>(*server->endpoint_, std::move(*socket));
  return server;
}

platform::error::Result<void, platform::error::Error> QadServer::run(
    const std::atomic<bool>& stop, const std::function<void(const platform::udp::Endpoint&)>& on_observed) {
  // The address last reported per connection, so a change (a client's NAT rebinding) is reported once.
  std::map<quic::ConnectionHandle, platform::udp::Endpoint> seen;
  while (!stop.load()) {
    while (auto h = endpoint_->accept()) seen.emplace(*h, platform::udp::Endpoint{});
    // Reaping follows accepting, so a handle that turns up in both is not left behind in `seen`.
    for (auto& [h, reason] : endpoint_->take_reaped()) {
      (void)reason;
      seen.erase(h);
    }
    for (auto& entry : seen) {
      const auto remote = endpoint_->remote(entry.first);
      if (!remote) continue;
      const auto now = quic_interop::to_udp(*remote);
      // A new entry holds a default endpoint, so the first real address differs from it and is
      // reported.
      if (now != entry.second) {
        entry.second = now;
        if (on_observed) on_observed(now);
      }
    }
    // The 100 ms limit bounds how long a set `stop` can go unnoticed on an idle socket.
    if (auto r = loop_->turn(std::chrono::milliseconds(100)); !r)
      return platform::error::unexpected(platform::error::Error(r.error().chain()));
  }
  return {};
}

}  // namespace qad_server

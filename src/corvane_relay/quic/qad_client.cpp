/*
 * Opens QUIC connections for address discovery, with TLS and transport settings prepared once in
 * the constructor and reused by every call. A call first asks the endpoint to start a connection,
 * then waits for the handshake, and gives each of these two stages its own error kind.
 */
#include "corvane_relay/quic/qad_client.h"

#include <chrono>
#include <utility>

namespace corvane_relay::quic {

namespace {
// Indexed by the numeric value of QadErrorKind, so the order must match the enum: NoObservedAddr
// is 2 and picks the third name.
constexpr const char* kVariants[] = {"Connect", "Connection", "NoObservedAddr"};
}

QadError::QadError(QadErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "Error", kVariants[static_cast<int>(kind)], std::move(message), where) {}

QadError QadError::connect(platform::quic::driver::ConnectError source, Where where) {
  QadError e(QadErrorKind::Connect, "Error::Connect", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
QadError QadError::connection(platform::quic::driver::ConnectionError source, Where where) {
  QadError e(QadErrorKind::Connection, "Error::Connection", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}
QadError QadError::no_observed_addr(Where where) {
  return QadError(QadErrorKind::NoObservedAddr, "Error::NoObservedAddr", where);
}

QadClient::QadClient(platform::quic::driver::Endpoint endpoint, platform::quic::crypto::TlsClientConfig tls)
    : endpoint_(std::move(endpoint)), tls_(std::move(tls)) {
  tls_.alpn_protocols = {kQadAlpn};
  auto transport = std::make_shared<platform::quic::ConnectionConfig>();
  transport->idle_timeout = std::chrono::seconds(35);
  // Must stay below the idle timeout: at 25 s against 35 s, a quiet connection still has 10 s for
  // a keep-alive to arrive before it would expire.
  transport->keep_alive = std::chrono::seconds(25);
  transport->initial_rtt = std::chrono::milliseconds(111);
  transport->address_discovery = platform::quic::AddressDiscoveryRole::ReceiveOnly;
  transport_ = std::move(transport);
}

platform::async::asio::awaitable<platform::error::Result<platform::quic::driver::Connection, QadError>>
QadClient::create_conn(boost::asio::ip::udp::endpoint server, std::string server_name) const {
  // Our QUIC takes an IPv6 literal without its URL brackets.
  if (server_name.size() >= 2 && server_name.front() == '[' && server_name.back() == ']')
    server_name = server_name.substr(1, server_name.size() - 2);
  platform::quic::driver::Endpoint endpoint = endpoint_;  // a handle: copies share the endpoint
  // The coroutine's own reference keeps the settings alive behind the raw pointer passed to
  // connect. After the first wait only locals are used, so the client need not outlive that point.
  auto transport = transport_;
  auto connecting = endpoint.connect(tls_, server, server_name, transport.get());
  if (!connecting) co_return tl::unexpected(QadError::connect(std::move(connecting.error())));
  auto established = co_await connecting->established();
  if (!established) co_return tl::unexpected(QadError::connection(std::move(established.error())));
  co_return std::move(*established);
}

}  // namespace corvane_relay::quic

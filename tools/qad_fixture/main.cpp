// qad_fixture: a local address-discovery server for tests. It accepts QUIC connections on ALPN
// "/corvane-qad/0" with an X.509 certificate and reports to each client the address it sees the
// client's packets come from (the observed-address send role), at once and after every change. It
// holds each connection open until the client closes it and runs until SIGTERM or SIGINT.
//
//   qad_fixture PORT CHAIN_PEM KEY_PEM      (IPv4, every local address)
//
// Prints "listening PORT" on standard output once the socket is bound.

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/quic/crypto/tls_config.h"
#include "udp_loop.h"

namespace {

namespace crypto = platform::quic::crypto;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int fail(const std::string& message) {
  std::cerr << "qad_fixture: " << message << "\n";
  return 1;
}

std::optional<std::string> read_file(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return fail("usage: qad_fixture PORT CHAIN_PEM KEY_PEM");
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[1], &end, 10);
  if (*end != '\0' || port == 0 || port > 65535) return fail(std::string("not a port: ") + argv[1]);
  const auto chain = read_file(argv[2]);
  const auto key = read_file(argv[3]);
  if (!chain || !key) return fail("cannot read the certificate or its key");
  auto tls = crypto::make_x509_server_tls_config(crypto::default_crypto_provider(), *chain, *key);
  if (!tls) return fail(tls.error().chain());
  tls->alpn_protocols = {"/corvane-qad/0"};

  auto socket = platform::udp::UdpSocket::bind(
      platform::udp::Endpoint(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)));
  if (!socket) return fail(socket.error().chain());

  platform::quic::ConnectionConfig config;
  config.address_discovery = platform::quic::AddressDiscoveryRole::Send;
  config.idle_timeout = std::chrono::seconds(30);
  platform::quic::Endpoint endpoint(config);
  endpoint.set_server_config(*tls);
  quic_interop::UdpLoop loop(endpoint, std::move(*socket));

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::cout << "listening " << port << std::endl;
  while (!g_stop) {
    while (endpoint.accept()) {
    }
    endpoint.take_reaped();
    if (auto r = loop.turn(std::chrono::milliseconds(100)); !r) return fail(r.error().chain());
  }
  return 0;
}

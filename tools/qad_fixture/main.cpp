// qad_fixture: a local address-discovery server for tests (see tools/qad_server/qad_server.h). It
// runs until SIGTERM or SIGINT.
//
//   qad_fixture PORT CHAIN_PEM KEY_PEM      (IPv4, every local address)
//
// Prints "listening PORT" on standard output once the socket is bound.

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "qad_server.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop.store(true); }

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
  auto server = qad_server::QadServer::create(
      *chain, *key, platform::udp::Endpoint(boost::asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)));
  if (!server) return fail(server.error().chain());

  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::cout << "listening " << port << std::endl;
  if (auto r = (*server)->run(g_stop, {}); !r) return fail(r.error().chain());
  return 0;
}

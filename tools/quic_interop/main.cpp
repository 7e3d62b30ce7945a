// quic_interop: a minimal HTTP/3 client and server over our QUIC, for meeting other QUIC stacks.
//
//   quic_interop client --connect IP:PORT [--server-name NAME] [--trust-anchor PEM] --path /NAME
//                       --output FILE [--timeout SECONDS]
//   quic_interop server --listen IP:PORT --cert PEM --key PEM --root DIR [--once] [--timeout SECONDS]
//
// --trust-anchor makes the client trust the certificates in PEM (a test's self-signed one) instead of
// the anchors built into the program; it is a test-fixture option of this tool only.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "interop.h"

namespace {

int usage() {
  std::cerr << "usage: quic_interop client --connect IP:PORT [--server-name NAME] [--trust-anchor PEM] "
               "--path /NAME --output FILE [--timeout SECONDS]\n"
               "       quic_interop server --listen IP:PORT --cert PEM --key PEM --root DIR [--once] "
               "[--timeout SECONDS]\n";
  return 2;
}

// "1.2.3.4:5" or "[::1]:5".
bool split_host_port(std::string_view s, std::string& host, std::uint16_t& port) {
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  const std::string_view p = s.substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size() || h.empty()) return false;
  host = std::string(h);
  return true;
}

bool parse_seconds(std::string_view s, std::chrono::seconds& out) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = std::chrono::seconds(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view role = argv[1];
  quic_interop::ClientOptions client;
  quic_interop::ServerOptions server;
  for (int i = 2; i < argc; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--once") {
      server.once = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    bool ok = true;
    if (opt == "--connect") ok = split_host_port(value, client.host, client.port);
    else if (opt == "--listen") ok = split_host_port(value, server.host, server.port);
    else if (opt == "--server-name") client.server_name = value;
    else if (opt == "--trust-anchor") client.trust_anchor = value;
    else if (opt == "--path") client.path = value;
    else if (opt == "--output") client.output = value;
    else if (opt == "--cert") server.cert = value;
    else if (opt == "--key") server.key = value;
    else if (opt == "--root") server.root = value;
    else if (opt == "--timeout") ok = parse_seconds(value, client.timeout) && parse_seconds(value, server.timeout);
    else ok = false;
    if (!ok) return usage();
  }
  if (role == "client") {
    if (client.host.empty() || client.output.empty()) return usage();
    return quic_interop::run_client(client);
  }
  if (role == "server") {
    if (server.cert.empty() || server.key.empty() || server.root.empty()) return usage();
    return quic_interop::run_server(server);
  }
  return usage();
}

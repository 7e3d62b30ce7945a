#pragma once
// The two roles of the interop tool: an HTTP/3 client that fetches one path into a file, and a server
// that serves the regular files of one directory. Both speak QUIC through our own stack with X.509
// and ALPN "h3": the client through the Asio driver and its coroutine handles (the path the program
// uses), the server through the tool's own poll loop over the sans-I/O endpoint (udp_loop.h), so
// the interop tests cover both.

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/quic/connection.h"

namespace quic_interop {

struct ClientOptions {
  std::string host;  // IP literal to dial
  std::uint16_t port = 0;
  std::string server_name;                  // checked against the certificate; default: host
  std::filesystem::path trust_anchor;       // PEM certificates to trust instead of the built-in anchors
  std::string path = "/";
  std::filesystem::path output;
  std::chrono::seconds timeout{120};
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any; the bound port is printed as "listening on PORT"
  std::filesystem::path cert;
  std::filesystem::path key;
  std::filesystem::path root;
  bool once = false;  // exit after the first connection has ended
  std::chrono::seconds timeout{0};  // 0: run until stopped
};

// The connection settings both roles use.
platform::quic::ConnectionConfig interop_connection_config();

// Exit status: 0 on success, 1 with a message on stderr.
int run_client(const ClientOptions& options);
int run_server(const ServerOptions& options);

}  // namespace quic_interop

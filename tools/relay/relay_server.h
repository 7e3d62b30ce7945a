#pragma once
// The relay fixture's server: listeners, the HTTP layer, relay sessions, the registry of clients by
// key, signals and standard-input commands. What it does is listed in main.cpp's header comment.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "relay_codec.h"

namespace relay_fixture {

struct ListenAddr {
  std::string host;  // an IPv4 or IPv6 address literal (without brackets)
  std::uint16_t port = 0;
};

struct Options {
  std::vector<ListenAddr> listen;      // plain: HTTP and ws
  std::vector<ListenAddr> listen_tls;  // TLS: HTTPS and wss
  std::string chain_pem, key_pem;      // file paths, needed by TLS listeners and --qad
  std::optional<std::uint16_t> qad_port;
  bool prefer_v1 = false;
  std::optional<std::string> token;
  std::vector<Key> allow;  // empty: every key
  std::size_t max_clients = 256;
  bool tls_max_12 = false;
  std::chrono::milliseconds ping_interval{15'000};
  std::chrono::milliseconds idle_limit{45'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  std::uint32_t restart_ms = 500;
  // Test-only fault modes (--fault), see main.cpp.
  std::optional<std::string> fault_version;  // v1, v2, missing, list, capital, non-ascii
  bool fault_status_200 = false;
  bool fault_bad_accept = false;
  bool fault_close_before_frame = false;
  bool fault_always_challenge = false;
  std::optional<std::string> fault_deny;
  bool fault_silent = false;
  bool fault_no_pong = false;
  bool fault_drop_after_pong = false;
};

// Runs the server until a signal or the end of standard input; the process's exit code. Errors
// (a listener or the certificate cannot be set up) are written to standard error, code 1.
int run_relay(const Options& options);

}  // namespace relay_fixture

#pragma once
// Endpoint hooks: objects the application may register to allow or deny outgoing connects and
// finished handshakes, and `EndpointHooksList`, the endpoint's ordered list of them that the socket
// keeps. The program registers none.
//
// Least form: the endpoint runs the hooks (one at a time in list order; the first Deny ends the
// stage) and defines `Connection`; here are the interface and the list.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvane/endpoint_addr.h"
#include "platform/async/executor.h"

namespace corvane {

class Connection;  // the endpoint's established connection

enum class PreConnectOutcome : std::uint8_t { Allow = 0, Deny = 1 };

struct PostHandshakeOutcome {
  bool allow = true;
  // With a Deny: the QUIC application error code (below 2^62) and reason the connection closes with.
  std::uint64_t error_code = 0;
  std::vector<std::uint8_t> reason;

  static PostHandshakeOutcome allowed() { return {}; }
  static PostHandshakeOutcome deny(std::uint64_t code, std::vector<std::uint8_t> reason) {
    return {false, code, std::move(reason)};
  }
};

class EndpointHook {
 public:
  virtual ~EndpointHook() = default;
  virtual std::string debug() const { return "EndpointHook"; }
  // Before an outgoing connect to `addr` with the main ALPN `alpn`; Deny stops it before any packet.
  virtual platform::async::asio::awaitable<PreConnectOutcome> pre_connect(const EndpointAddr& addr,
                                                                         std::span<const std::uint8_t> alpn) = 0;
  // After a handshake, before the connection reaches its user.
  virtual platform::async::asio::awaitable<PostHandshakeOutcome> post_handshake(const Connection& conn) = 0;
};

struct EndpointHooksList {
  std::vector<std::shared_ptr<EndpointHook>> inner;

  // "EndpointHooksList { inner: [..] }" with each hook's debug text.
  std::string debug() const;
};

}  // namespace corvane

#pragma once
// A connection whose handshake is under way (from Endpoint::connect or Incoming::accept).
//
// Move-only. Dropping it abandons the attempt (the connection is closed with code 0).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/quic/driver/connection.h"
#include "platform/quic/driver/connection_error.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

// What the handshake settled once the peer's first flight was processed.
struct HandshakeData {
  std::optional<std::string> alpn;
};

class Connecting {
 public:
  explicit Connecting(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

  // Completes when the handshake does. Errors: why it failed (a refused peer key is a
  // TransportError with a TLS alert code; an unanswered attempt is TimedOut). Once per object.
  asio::awaitable<error::Result<Connection, ConnectionError>> established();
  // Completes once the negotiated protocol is known. Errors: as established().
  asio::awaitable<error::Result<HandshakeData, ConnectionError>> handshake_data();
  // The address dialled, or the client's address on a server.
  std::optional<udp::Endpoint> remote_address() const;

 private:
  std::shared_ptr<detail::ConnectionRef> ref_;
};

}  // namespace platform::quic::driver

#pragma once
// Why a connection ended, and why a connection could not be started.

#include <cstdint>
#include <string>

#include "platform/error/error.h"
#include "platform/quic/connection.h"

namespace platform::quic::driver {

enum class ConnectionErrorKind : std::uint8_t {
  ApplicationClosed,  // the peer closed with an application code
  ConnectionClosed,   // the peer closed with a transport code
  Reset,              // the peer reset the connection (stateless reset)
  TimedOut,           // idle timeout
  LocallyClosed,      // we closed it (or refused it)
  VersionMismatch,    // the peer speaks no version we do
  TransportError,     // we closed it for a protocol violation of the peer (or the handshake failed)
  CidsExhausted,      // no connection id left to use
};

class ConnectionError : public error::KindedError<ConnectionErrorKind> {
 public:
  ConnectionError(ConnectionErrorKind kind, std::uint64_t code, std::uint64_t frame_type, std::string reason,
                  error::Location where = error::Location::current());
  // From the core's close reason.
  static ConnectionError from(const CloseReason& reason);

  // The application or transport code (ApplicationClosed, ConnectionClosed, TransportError and, for a
  // close of our own, the code we sent), else 0.
  std::uint64_t code() const noexcept { return code_; }
  // The frame type a transport close names (0 when none).
  std::uint64_t frame_type() const noexcept { return frame_type_; }
  // The reason phrase sent with the close (never meant for users).
  const std::string& reason() const noexcept { return reason_; }

  // The peer ended the connection (close of either kind or reset).
  bool is_closed_by_peer() const noexcept {
    return kind() == ConnectionErrorKind::ApplicationClosed || kind() == ConnectionErrorKind::ConnectionClosed ||
           kind() == ConnectionErrorKind::Reset;
  }

 private:
  std::uint64_t code_;
  std::uint64_t frame_type_;
  std::string reason_;
};

enum class ConnectErrorKind : std::uint8_t {
  EndpointStopping,      // the endpoint is closing
  InvalidServerName,     // empty, too long or not a host name / IP literal
  InvalidRemoteAddress,  // port 0, unspecified, multicast, or no socket of its family
  TooManyConnections,    // the endpoint's connection limit is reached
};

class ConnectError : public error::KindedError<ConnectErrorKind> {
 public:
  using KindedError::KindedError;
};

}  // namespace platform::quic::driver

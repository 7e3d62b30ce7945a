#pragma once
// The errors of one active relay actor's connection attempts.
//
// RelayConnectionError (why an open relay connection was given up), in declaration order:
//   SendTimeout "Send timeout"               a write did not finish within 15 s
//   PingTimeout "Ping timeout"               our ping got no matching Pong in time
//   LocalIpInvalid "Local IP no longer valid" a connection check found the local IP gone
//   LocalAddrMissing "No local address"       a connection check found no recorded local address
//   StreamClosedServer "Stream closed by server."
//   ClientStreamRead "Client stream read failed"   source: the RelayRecvError
//   ClientStreamWrite "Client stream write failed" source: the RelaySendError
//
// ActiveRelayDialError (why the dial gave no connection):
//   Timeout "timeout (>10s) trying to establish a connection" (the duration in debug form)
//   Connect "unable to connect"   source: the RelayClientConnectError
//
// ActiveRelayRunError (one failed attempt):
//   Dial "Failed to connect to relay server"        source: ActiveRelayDialError
//   Handshake "Failed to handshake with relay server" source: RelayConnectionError (no Pong yet)
//   Established "Lost connection to relay server"    source: RelayConnectionError (after a Pong)
//
// The actor logs a failed attempt in the alternate display form (platform/error/stack_error.h).

#include <chrono>
#include <cstdint>

#include "corvane_relay/client/dial_error.h"
#include "corvane_relay/client/relay_conn.h"
#include "platform/error/stack_error.h"

namespace corvane::socket::transports::relay::actor {

enum class RelayConnectionErrorKind : std::uint8_t {
  SendTimeout,
  PingTimeout,
  LocalIpInvalid,
  LocalAddrMissing,
  StreamClosedServer,
  ClientStreamRead,
  ClientStreamWrite,
};

class RelayConnectionError : public platform::error::KindedStackError<RelayConnectionErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelayConnectionError send_timeout(Where where = Where::current());
  static RelayConnectionError ping_timeout(Where where = Where::current());
  static RelayConnectionError local_ip_invalid(Where where = Where::current());
  static RelayConnectionError local_addr_missing(Where where = Where::current());
  static RelayConnectionError stream_closed_server(Where where = Where::current());
  static RelayConnectionError client_stream_read(corvane_relay::client::RelayRecvError source,
                                                 Where where = Where::current());
  static RelayConnectionError client_stream_write(corvane_relay::client::RelaySendError source,
                                                  Where where = Where::current());

 private:
  RelayConnectionError(RelayConnectionErrorKind kind, std::string message, Where where);
};

enum class ActiveRelayDialErrorKind : std::uint8_t { Timeout, Connect };

class ActiveRelayDialError : public platform::error::KindedStackError<ActiveRelayDialErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static ActiveRelayDialError timeout(std::chrono::nanoseconds waited, Where where = Where::current());
  static ActiveRelayDialError connect(corvane_relay::client::RelayClientConnectError source,
                                      Where where = Where::current());

 private:
  ActiveRelayDialError(ActiveRelayDialErrorKind kind, std::string message, Where where);
};

enum class ActiveRelayRunErrorKind : std::uint8_t { Dial, Handshake, Established };

class ActiveRelayRunError : public platform::error::KindedStackError<ActiveRelayRunErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static ActiveRelayRunError dial(ActiveRelayDialError source, Where where = Where::current());
  static ActiveRelayRunError handshake(RelayConnectionError source, Where where = Where::current());
  static ActiveRelayRunError established(RelayConnectionError source, Where where = Where::current());

  // The connection's error, for Handshake and Established; null for Dial.
  const RelayConnectionError* connection_error() const noexcept;
  // The dial's error, for Dial; null otherwise.
  const ActiveRelayDialError* dial_error() const noexcept;

 private:
  ActiveRelayRunError(ActiveRelayRunErrorKind kind, std::string message, Where where);
};

}  // namespace corvane::socket::transports::relay::actor

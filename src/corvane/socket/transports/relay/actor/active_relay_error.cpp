/*
 * Builds the three layers of error that describe a failed relay connection attempt. Each factory
 * fixes a kind and its message, passes the caller's location on to the shared base class, and,
 * where a lower-level error exists, attaches it as the cause. A run error wraps either a dial
 * error or a connection error, so the full reason is read by walking the causes from the outside
 * in. The two accessors at the end go the other way and recover the typed inner error from that
 * cause.
 */
#include "corvane/socket/transports/relay/actor/active_relay_error.h"

#include <utility>

#include "platform/text/debug_text.h"

namespace corvane::socket::transports::relay::actor {

namespace {
// Indexed by the numeric value of RelayConnectionErrorKind, so the order must match the enum's:
// StreamClosedServer has value 4 and picks the fifth entry. A kind added or moved in the enum
// needs the same change here, otherwise errors carry the wrong name or the lookup runs past the
// end.
constexpr const char* kConnectionVariants[] = {"SendTimeout",        "PingTimeout",      "LocalIpInvalid",
                                               "LocalAddrMissing",   "StreamClosedServer", "ClientStreamRead",
                                               "ClientStreamWrite"};
constexpr const char* kDialVariants[] = {"Timeout", "Connect"};
// Follows the order of ActiveRelayRunErrorKind; Established is 2 and picks the last entry.
constexpr const char* kRunVariants[] = {"Dial", "Handshake", "Established"};
}  // namespace

// The kind is both stored and used as an unchecked index, so it must be a declared enumerator.
RelayConnectionError::RelayConnectionError(RelayConnectionErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "RelayConnectionError", kConnectionVariants[static_cast<int>(kind)], std::move(message),
                       where) {}

RelayConnectionError RelayConnectionError::send_timeout(Where where) {
  return RelayConnectionError(RelayConnectionErrorKind::SendTimeout, "Send timeout", where);
}
RelayConnectionError RelayConnectionError::ping_timeout(Where where) {
  return RelayConnectionError(RelayConnectionErrorKind::PingTimeout, "Ping timeout", where);
}
RelayConnectionError RelayConnectionError::local_ip_invalid(Where where) {
  return RelayConnectionError(RelayConnectionErrorKind::LocalIpInvalid, "Local IP no longer valid", where);
}
RelayConnectionError RelayConnectionError::local_addr_missing(Where where) {
  return RelayConnectionError(RelayConnectionErrorKind::LocalAddrMissing, "No local address", where);
}
RelayConnectionError RelayConnectionError::stream_closed_server(Where where) {
  return RelayConnectionError(RelayConnectionErrorKind::StreamClosedServer, "Stream closed by server.", where);
}
RelayConnectionError RelayConnectionError::client_stream_read(corvane_relay::client::RelayRecvError source,
                                                              Where where) {
  RelayConnectionError e(RelayConnectionErrorKind::ClientStreamRead, "Client stream read failed", where);
  // The read error is kept whole as the cause, so the fixed message above need not repeat its
  // details.
  e.set_cause(std::move(source));
  return e;
}
RelayConnectionError RelayConnectionError::client_stream_write(corvane_relay::client::RelaySendError source,
                                                               Where where) {
  RelayConnectionError e(RelayConnectionErrorKind::ClientStreamWrite, "Client stream write failed", where);
  e.set_cause(std::move(source));
  return e;
}

ActiveRelayDialError::ActiveRelayDialError(ActiveRelayDialErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "ActiveRelayDialError", kDialVariants[static_cast<int>(kind)], std::move(message),
                       where) {}

ActiveRelayDialError ActiveRelayDialError::timeout(std::chrono::nanoseconds waited, Where where) {
  // Formatted once, so the message and the "timeout" field show the same text; a wait of 10 s
  // gives "10s" in both.
  const std::string shown = platform::text::debug_duration(waited);
  ActiveRelayDialError e(ActiveRelayDialErrorKind::Timeout, "timeout (>" + shown + ") trying to establish a connection",
                         where);
  e.add_field("timeout", shown);
  return e;
}
ActiveRelayDialError ActiveRelayDialError::connect(corvane_relay::client::RelayClientConnectError source,
                                                   Where where) {
  ActiveRelayDialError e(ActiveRelayDialErrorKind::Connect, "unable to connect", where);
  e.set_cause(std::move(source));
  return e;
}

ActiveRelayRunError::ActiveRelayRunError(ActiveRelayRunErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "ActiveRelayRunError", kRunVariants[static_cast<int>(kind)], std::move(message), where) {}

ActiveRelayRunError ActiveRelayRunError::dial(ActiveRelayDialError source, Where where) {
  ActiveRelayRunError e(ActiveRelayRunErrorKind::Dial, "Failed to connect to relay server", where);
  e.set_cause(std::move(source));
  return e;
}
// Takes the same source type as established(); only the kind and message tell the two apart, so
// the caller must choose by how far the connection got.
ActiveRelayRunError ActiveRelayRunError::handshake(RelayConnectionError source, Where where) {
  ActiveRelayRunError e(ActiveRelayRunErrorKind::Handshake, "Failed to handshake with relay server", where);
  e.set_cause(std::move(source));
  return e;
}
ActiveRelayRunError ActiveRelayRunError::established(RelayConnectionError source, Where where) {
  ActiveRelayRunError e(ActiveRelayRunErrorKind::Established, "Lost connection to relay server", where);
  e.set_cause(std::move(source));
  return e;
}

// The cause's dynamic type decides the result, not the kind: a dial error as cause fails the cast
// and gives null, as does an absent cause. The pointer refers to the attached cause and gives the
// caller no ownership.
const RelayConnectionError* ActiveRelayRunError::connection_error() const noexcept {
  return dynamic_cast<const RelayConnectionError*>(cause());
}
const ActiveRelayDialError* ActiveRelayRunError::dial_error() const noexcept {
  return dynamic_cast<const ActiveRelayDialError*>(cause());
}

}  // namespace corvane::socket::transports::relay::actor

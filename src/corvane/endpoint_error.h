#pragma once
// The errors of the endpoint: binding, connecting, finishing a handshake, accepting. Each type is an
// enumeration of causes; a variant that wraps a lower layer's failure holds it as its cause
// (`source`), and every error keeps `meta`, its place of origin (stack_error.h has the renderings).
// Messages of the variants marked "transparent" are only their names: reports show the source.
//
// EndpointBindError (EndpointBuilder::bind):
//   Sockets "Failed to bind sockets" (the I/O error) | CreateQuicEndpoint "Failed to create internal
//   QUIC endpoint" | CreateNetmonMonitor "Failed to create netmon monitor" | InvalidTransportConfig
//   "Invalid transport configuration" | InvalidCaRootConfig "Invalid CA root configuration" |
//   AddressLookup "Failed to create an address lookup service" (AddressLookupBuilderError) |
//   InvalidCryptoProvider (no source) | TlsConfigError "Error constructing TLS configuration"
//   (TlsSetupError) | InvalidRelayConfig "Invalid relay configuration" (RelaySettingError: a
//   CORVANE_RELAYS value the default preset could not use).
// Closed: "Endpoint is closed".
// ConnectError (Endpoint::connect): Connect (ConnectStartError), Connecting (ConnectingError),
//   Connection (a QUIC connection error); all transparent.
// ConnectStartError: SelfConnect "Connecting to ourself is not supported" | NoAddress "No addressing
//   information available" (the address-lookup error) | Quic "Unable to connect to remote" (the QUIC
//   connect error) | InternalConsistencyError "Internal consistency error"
//   (RemoteStateActorStoppedError) | LocallyRejected "Connection was rejected locally" |
//   EndpointClosed "Endpoint is closed" | InvalidAlpn "Invalid ALPN".
// ConnectingError: ConnectionError (transparent; the QUIC connection error) | HandshakeFailure
//   "Failure finalizing the handshake" (AuthenticationError) | InternalConsistencyError "internal
//   consistency error" (RemoteStateActorStoppedError) | LocallyRejected "Connection was rejected
//   locally".
// AuthenticationError: RemoteId (transparent; RemoteEndpointIdError) | NoAlpn "no ALPN provided".
// RemoteEndpointIdError: "Protocol error: no remote id available".
// RemoteStateActorStoppedError: "endpoint state actor stopped".
// AlpnError (Accepting::alpn): ConnectionError (transparent) | Unavailable "No ALPN available" |
//   UnknownHandshake "Unknown handshake type".
// AcceptError (protocol handlers): Connecting (ConnectingError) | Connection (QUIC connection error) |
//   MissingRemoteEndpointId (RemoteEndpointIdError) | NotAllowed "Not allowed." | User (the handler's
//   error); all but NotAllowed transparent.

#include <cstdint>
#include <string>

#include "corvane/address_lookup/address_lookup.h"
#include "platform/error/stack_error.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/quic/crypto/tls_setup_error.h"
#include "platform/quic/driver/connection_error.h"

namespace corvane {

using Location = platform::error::ErrorLocation;

enum class EndpointBindErrorKind : std::uint8_t {
  Sockets,
  CreateQuicEndpoint,
  CreateNetmonMonitor,
  InvalidTransportConfig,
  InvalidCaRootConfig,
  AddressLookup,
  InvalidCryptoProvider,
  TlsConfigError,
  InvalidRelayConfig,
};

class EndpointBindError : public platform::error::KindedStackError<EndpointBindErrorKind> {
 public:
  // `source` for the kinds that have one (every kind but InvalidTransportConfig and
  // InvalidCryptoProvider).
  template <class E>
  static EndpointBindError with_source(EndpointBindErrorKind kind, E source, Location where = Location::current()) {
    EndpointBindError e(kind, where);
    e.set_cause(std::move(source));
    return e;
  }
  static EndpointBindError with_shared_source(EndpointBindErrorKind kind, std::shared_ptr<const platform::error::Error> source,
                                              Location where = Location::current()) {
    EndpointBindError e(kind, where);
    e.set_shared_cause(std::move(source));
    return e;
  }
  static EndpointBindError invalid_transport_config(Location where = Location::current());
  static EndpointBindError invalid_crypto_provider(Location where = Location::current());
  // The two conversions that are implicit at bind.
  static EndpointBindError from(platform::quic::crypto::TlsSetupError e, Location where = Location::current());
  static EndpointBindError from(address_lookup::AddressLookupBuilderError e, Location where = Location::current());

 private:
  EndpointBindError(EndpointBindErrorKind kind, Location where);
};

class Closed : public platform::error::StackError {
 public:
  explicit Closed(Location where = Location::current()) : StackError("Closed", "", "Endpoint is closed", where) {}
};

class RemoteEndpointIdError : public platform::error::StackError {
 public:
  explicit RemoteEndpointIdError(Location where = Location::current())
      : StackError("RemoteEndpointIdError", "", "Protocol error: no remote id available", where) {}
};

class RemoteStateActorStoppedError : public platform::error::StackError {
 public:
  explicit RemoteStateActorStoppedError(Location where = Location::current())
      : StackError("RemoteStateActorStoppedError", "", "endpoint state actor stopped", where) {}
};

enum class ConnectStartErrorKind : std::uint8_t {
  SelfConnect,
  NoAddress,
  Quic,
  InternalConsistencyError,
  LocallyRejected,
  EndpointClosed,
  InvalidAlpn,
};

class ConnectStartError : public platform::error::KindedStackError<ConnectStartErrorKind> {
 public:
  static ConnectStartError self_connect(Location where = Location::current());
  static ConnectStartError no_address(address_lookup::AddressLookupError source, Location where = Location::current());
  static ConnectStartError quic(platform::quic::driver::ConnectError source, Location where = Location::current());
  static ConnectStartError internal_consistency(RemoteStateActorStoppedError source,
                                                Location where = Location::current());
  static ConnectStartError locally_rejected(Location where = Location::current());
  static ConnectStartError endpoint_closed(Location where = Location::current());
  static ConnectStartError invalid_alpn(Location where = Location::current());

 private:
  ConnectStartError(ConnectStartErrorKind kind, Location where);
};

enum class AuthenticationErrorKind : std::uint8_t { RemoteId, NoAlpn };

class AuthenticationError : public platform::error::KindedStackError<AuthenticationErrorKind> {
 public:
  static AuthenticationError remote_id(RemoteEndpointIdError source, Location where = Location::current());
  static AuthenticationError no_alpn(Location where = Location::current());

 private:
  AuthenticationError(AuthenticationErrorKind kind, Location where);
};

enum class ConnectingErrorKind : std::uint8_t { ConnectionError, HandshakeFailure, InternalConsistencyError, LocallyRejected };

class ConnectingError : public platform::error::KindedStackError<ConnectingErrorKind> {
 public:
  static ConnectingError connection_error(platform::quic::driver::ConnectionError source,
                                          Location where = Location::current());
  static ConnectingError handshake_failure(AuthenticationError source, Location where = Location::current());
  static ConnectingError internal_consistency(RemoteStateActorStoppedError source,
                                              Location where = Location::current());
  static ConnectingError locally_rejected(Location where = Location::current());

  // The QUIC connection error of ConnectionError, else null.
  const platform::quic::driver::ConnectionError* connection_error() const noexcept;

 private:
  ConnectingError(ConnectingErrorKind kind, Location where);
};

enum class ConnectErrorKind : std::uint8_t { Connect, Connecting, Connection };

class ConnectError : public platform::error::KindedStackError<ConnectErrorKind> {
 public:
  static ConnectError connect(ConnectStartError source, Location where = Location::current());
  static ConnectError connecting(ConnectingError source, Location where = Location::current());
  static ConnectError connection(platform::quic::driver::ConnectionError source, Location where = Location::current());

 private:
  ConnectError(ConnectErrorKind kind, Location where);
};

enum class AlpnErrorKind : std::uint8_t { ConnectionError, Unavailable, UnknownHandshake };

class AlpnError : public platform::error::KindedStackError<AlpnErrorKind> {
 public:
  static AlpnError connection_error(platform::quic::driver::ConnectionError source, Location where = Location::current());
  static AlpnError unavailable(Location where = Location::current());
  static AlpnError unknown_handshake(Location where = Location::current());

 private:
  AlpnError(AlpnErrorKind kind, Location where);
};

enum class AcceptErrorKind : std::uint8_t { Connecting, Connection, MissingRemoteEndpointId, NotAllowed, User };

class AcceptError : public platform::error::KindedStackError<AcceptErrorKind> {
 public:
  static AcceptError connecting(ConnectingError source, Location where = Location::current());
  static AcceptError connection(platform::quic::driver::ConnectionError source, Location where = Location::current());
  static AcceptError missing_remote_endpoint_id(RemoteEndpointIdError source, Location where = Location::current());
  static AcceptError not_allowed(Location where = Location::current());
  template <class E>
  static AcceptError user(E source, Location where = Location::current()) {
    AcceptError e(AcceptErrorKind::User, where);
    e.set_cause(std::move(source));
    e.set_transparent();
    return e;
  }

 private:
  AcceptError(AcceptErrorKind kind, Location where);
};

}  // namespace corvane

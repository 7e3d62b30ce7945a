/*
 * Builds the endpoint's error values from constant text tables, one per error type, indexed by the
 * numeric value of that type's kind. Constructors stamped out by one macro turn a kind and a
 * location into the type name, variant name and message that the base class receives. The named
 * factories call those constructors, and most that take a lower layer's error pass the result
 * through `wrapped`, which attaches the cause and reads the table again to decide on transparency.
 * The two `from` conversions go through the header's `with_source` instead.
 */
#include "corvane/endpoint_error.h"

namespace corvane {

namespace {

// One table row. The kind is cast straight to an index, so rows must stand in enumerator order:
// `ConnectStartErrorKind::Quic` has value 2 and therefore reads `kStart[2]`.
struct Text {
  const char* variant;
  const char* message;  // null: the variant's name, transparent
};

// Every row has a message, which suits `with_source` in the header: it attaches a cause but never
// marks the error transparent, so a null message here would not have that effect.
constexpr Text kBind[] = {
    {"Sockets", "Failed to bind sockets"},
    {"CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
    {"CreateNetmonMonitor", "Failed to create netmon monitor"},
    {"InvalidTransportConfig", "Invalid transport configuration"},
    {"InvalidCaRootConfig", "Invalid CA root configuration"},
    {"AddressLookup", "Failed to create an address lookup service"},
    {"InvalidCryptoProvider",
     "The configured crypto provider is missing or does not offer what QUIC needs (TLS 1.3 cipher suites)"},
    {"TlsConfigError", "Error constructing TLS configuration"},
    {"InvalidRelayConfig", "Invalid relay configuration"},
};
// The array length comes from the initializer and is not tied to the enum, so a new kind needs its
// row added here at the same position.
constexpr Text kStart[] = {
    {"SelfConnect", "Connecting to ourself is not supported"},
    {"NoAddress", "No addressing information available"},
    {"Quic", "Unable to connect to remote"},
    {"InternalConsistencyError", "Internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
    {"EndpointClosed", "Endpoint is closed"},
    {"InvalidAlpn", "Invalid ALPN"},
};
constexpr Text kAuth[] = {{"RemoteId", nullptr}, {"NoAlpn", "no ALPN provided"}};
constexpr Text kConnecting[] = {
    {"ConnectionError", nullptr},
    {"HandshakeFailure", "Failure finalizing the handshake"},
    {"InternalConsistencyError", "internal consistency error"},
    {"LocallyRejected", "Connection was rejected locally"},
};
// With every message null, each ConnectError made by the factories below is transparent, and its
// own message is only a name such as "ConnectError::Connect".
constexpr Text kConnect[] = {{"Connect", nullptr}, {"Connecting", nullptr}, {"Connection", nullptr}};
constexpr Text kAlpn[] = {
    {"ConnectionError", nullptr}, {"Unavailable", "No ALPN available"}, {"UnknownHandshake", "Unknown handshake type"}};
// `User` is built by the header's `user` template, which cannot see this table and calls
// `set_transparent` itself; the null message here and that call have to stay in step.
constexpr Text kAccept[] = {{"Connecting", nullptr},
                            {"Connection", nullptr},
                            {"MissingRemoteEndpointId", nullptr},
                            {"NotAllowed", "Not allowed."},
                            {"User", nullptr}};

// A null message becomes type and variant joined by "::", so `kAuth[0]` under
// "AuthenticationError" gives "AuthenticationError::RemoteId", while `kAuth[1]` gives its own
// text, "no ALPN provided".
std::string message_of(const char* type, const Text& t) {
  return t.message != nullptr ? t.message : std::string(type) + "::" + t.variant;
}

// Finishes an error that was already constructed by attaching its cause. `kind` and `table` must
// be the ones `e` was constructed with: they are not checked against it, and they alone decide
// whether it becomes transparent.
template <class E, class Kind, class Source>
E wrapped(E e, Source source, Kind kind, const Text* table) {
  e.set_cause(std::move(source));
  // For ConnectingError, row 0 (ConnectionError) has no message and becomes transparent, while row
  // 1 (HandshakeFailure) keeps "Failure finalizing the handshake" as its own message with the
  // source beneath it.
  if (table[static_cast<int>(kind)].message == nullptr) e.set_transparent();
  return e;
}

}  // namespace

// Deriving the enum name and the type string from the one `Type` argument keeps them in agreement.
// For EndpointBindError with kind 5 this passes on "EndpointBindError", "AddressLookup" and
// "Failed to create an address lookup service".
#define KESTRUNE_STACK_CTOR(Type, Table)                                                                  \
  Type::Type(Type##Kind kind, Location where)                                                             \
      : KindedStackError(kind, #Type, Table[static_cast<int>(kind)].variant,                               \
                         message_of(#Type, Table[static_cast<int>(kind)]), where) {}

// All tables have the same element type, so the compiler would accept a wrong pairing. The table
// named here must also be the one the type's factories give to `wrapped`.
KESTRUNE_STACK_CTOR(EndpointBindError, kBind)
KESTRUNE_STACK_CTOR(ConnectStartError, kStart)
KESTRUNE_STACK_CTOR(AuthenticationError, kAuth)
KESTRUNE_STACK_CTOR(ConnectingError, kConnecting)
KESTRUNE_STACK_CTOR(ConnectError, kConnect)
KESTRUNE_STACK_CTOR(AlpnError, kAlpn)
KESTRUNE_STACK_CTOR(AcceptError, kAccept)
#undef KESTRUNE_STACK_CTOR

EndpointBindError EndpointBindError::invalid_transport_config(Location where) {
  return EndpointBindError(EndpointBindErrorKind::InvalidTransportConfig, where);
}
EndpointBindError EndpointBindError::invalid_crypto_provider(Location where) {
  return EndpointBindError(EndpointBindErrorKind::InvalidCryptoProvider, where);
}
// The argument's type selects the overload and with it the kind. `where` is passed on explicitly
// because otherwise `with_source` would evaluate its default location here and lose the caller's.
EndpointBindError EndpointBindError::from(platform::quic::crypto::TlsSetupError e, Location where) {
  return with_source(EndpointBindErrorKind::TlsConfigError, std::move(e), where);
}
EndpointBindError EndpointBindError::from(address_lookup::AddressLookupBuilderError e, Location where) {
  return with_source(EndpointBindErrorKind::AddressLookup, std::move(e), where);
}

// Kinds without a source skip `wrapped`: they carry no cause, are not transparent and report their
// table message.
ConnectStartError ConnectStartError::self_connect(Location where) {
  return ConnectStartError(ConnectStartErrorKind::SelfConnect, where);
}
ConnectStartError ConnectStartError::no_address(address_lookup::AddressLookupError source, Location where) {
  return wrapped(ConnectStartError(ConnectStartErrorKind::NoAddress, where), std::move(source),
                 ConnectStartErrorKind::NoAddress, kStart);
}
ConnectStartError ConnectStartError::quic(platform::quic::driver::ConnectError source, Location where) {
  return wrapped(ConnectStartError(ConnectStartErrorKind::Quic, where), std::move(source), ConnectStartErrorKind::Quic,
                 kStart);
}
ConnectStartError ConnectStartError::internal_consistency(RemoteStateActorStoppedError source, Location where) {
  return wrapped(ConnectStartError(ConnectStartErrorKind::InternalConsistencyError, where), std::move(source),
                 ConnectStartErrorKind::InternalConsistencyError, kStart);
}
ConnectStartError ConnectStartError::locally_rejected(Location where) {
  return ConnectStartError(ConnectStartErrorKind::LocallyRejected, where);
}
ConnectStartError ConnectStartError::endpoint_closed(Location where) {
  return ConnectStartError(ConnectStartErrorKind::EndpointClosed, where);
}
ConnectStartError ConnectStartError::invalid_alpn(Location where) {
  return ConnectStartError(ConnectStartErrorKind::InvalidAlpn, where);
}

AuthenticationError AuthenticationError::remote_id(RemoteEndpointIdError source, Location where) {
  return wrapped(AuthenticationError(AuthenticationErrorKind::RemoteId, where), std::move(source),
                 AuthenticationErrorKind::RemoteId, kAuth);
}
AuthenticationError AuthenticationError::no_alpn(Location where) {
  return AuthenticationError(AuthenticationErrorKind::NoAlpn, where);
}

// The concrete type stored here is the one the accessor of the same name casts back to, so the two
// must change together.
ConnectingError ConnectingError::connection_error(platform::quic::driver::ConnectionError source, Location where) {
  return wrapped(ConnectingError(ConnectingErrorKind::ConnectionError, where), std::move(source),
                 ConnectingErrorKind::ConnectionError, kConnecting);
}
ConnectingError ConnectingError::handshake_failure(AuthenticationError source, Location where) {
  return wrapped(ConnectingError(ConnectingErrorKind::HandshakeFailure, where), std::move(source),
                 ConnectingErrorKind::HandshakeFailure, kConnecting);
}
// Takes the same source type as `ConnectStartError::internal_consistency`, but the message here
// starts with a lower-case letter, so the two texts are not equal.
ConnectingError ConnectingError::internal_consistency(RemoteStateActorStoppedError source, Location where) {
  return wrapped(ConnectingError(ConnectingErrorKind::InternalConsistencyError, where), std::move(source),
                 ConnectingErrorKind::InternalConsistencyError, kConnecting);
}
ConnectingError ConnectingError::locally_rejected(Location where) {
  return ConnectingError(ConnectingErrorKind::LocallyRejected, where);
}
// Returns a pointer into the cause this error refers to, without passing ownership, so it should
// not be kept beyond the error. A cause of another type, or none, also yields null through the
// `dynamic_cast`.
const platform::quic::driver::ConnectionError* ConnectingError::connection_error() const noexcept {
  if (kind() != ConnectingErrorKind::ConnectionError) return nullptr;
  return dynamic_cast<const platform::quic::driver::ConnectionError*>(cause());
}

// Errors nest here: a self-connect arrives as `ConnectStartError::SelfConnect` and becomes the
// cause of a transparent `Connect`, so a report shows "Connecting to ourself is not supported".
ConnectError ConnectError::connect(ConnectStartError source, Location where) {
  return wrapped(ConnectError(ConnectErrorKind::Connect, where), std::move(source), ConnectErrorKind::Connect, kConnect);
}
ConnectError ConnectError::connecting(ConnectingError source, Location where) {
  return wrapped(ConnectError(ConnectErrorKind::Connecting, where), std::move(source), ConnectErrorKind::Connecting,
                 kConnect);
}
ConnectError ConnectError::connection(platform::quic::driver::ConnectionError source, Location where) {
  return wrapped(ConnectError(ConnectErrorKind::Connection, where), std::move(source), ConnectErrorKind::Connection,
                 kConnect);
}

AlpnError AlpnError::connection_error(platform::quic::driver::ConnectionError source, Location where) {
  return wrapped(AlpnError(AlpnErrorKind::ConnectionError, where), std::move(source), AlpnErrorKind::ConnectionError,
                 kAlpn);
}
AlpnError AlpnError::unavailable(Location where) { return AlpnError(AlpnErrorKind::Unavailable, where); }
AlpnError AlpnError::unknown_handshake(Location where) { return AlpnError(AlpnErrorKind::UnknownHandshake, where); }

AcceptError AcceptError::connecting(ConnectingError source, Location where) {
  return wrapped(AcceptError(AcceptErrorKind::Connecting, where), std::move(source), AcceptErrorKind::Connecting, kAccept);
}
AcceptError AcceptError::connection(platform::quic::driver::ConnectionError source, Location where) {
  return wrapped(AcceptError(AcceptErrorKind::Connection, where), std::move(source), AcceptErrorKind::Connection, kAccept);
}
// A missing remote id can also reach an AcceptError more deeply nested, through
// `AuthenticationError::remote_id`, `ConnectingError::handshake_failure` and `connecting`, so
// checking for this kind alone does not find that form.
AcceptError AcceptError::missing_remote_endpoint_id(RemoteEndpointIdError source, Location where) {
  return wrapped(AcceptError(AcceptErrorKind::MissingRemoteEndpointId, where), std::move(source),
                 AcceptErrorKind::MissingRemoteEndpointId, kAccept);
}
AcceptError AcceptError::not_allowed(Location where) { return AcceptError(AcceptErrorKind::NotAllowed, where); }

}  // namespace corvane

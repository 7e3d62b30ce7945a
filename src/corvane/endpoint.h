#pragma once
// `Endpoint`: what the rest of the program sees of the network. A shared handle over the running
// socket (made by `EndpointBuilder::bind`): connect to a device by its `EndpointAddr` and an ALPN,
// accept incoming attempts, wait until reachable, close. Releasing the last handle without `close`
// aborts the socket at once ("Endpoint dropped without calling `Endpoint::close`").
//
// Connecting runs in three stages, each with its own error type:
//   connect_with_opts (ConnectStartError): closed? -> pre-connect hooks -> own id? -> empty ALPN? ->
//     the DEBUG event `corvane::_events::conn::connecting` (remote_id, alpn) and "connecting"
//     (relay_url, ip_addresses) -> the socket resolves the remote (its addresses are merged into
//     the remote's state; no address at all: NoAddress) -> the remote's mapped address -> QUIC
//     connects to [mapped]:12345 under the id's server name offering ALPN, then the extras.
//   Connecting::established (ConnectingError): the handshake, the remote id from the peer's single
//     raw-key certificate and the ALPN (`corvane::_events::conn::connected`: conn_id, side,
//     remote_id, alpn), registration with the socket, then the post-handshake hooks (a Deny closes
//     the connection with its code and reason).
//   connect: both, wrapped in ConnectError; "Connection established." at DEBUG.
// Nothing is retried and nothing has a time limit of its own (the QUIC idle timeout bounds a
// handshake; callers bound the rest). Many connects may run at once, also to one remote.
//
// `online` completes once any relay reports Connected; it never fails, and with relays disabled,
// relays that never connect or after close it stays pending: callers bound it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/connection.h"
#include "corvane/endpoint_addr.h"
#include "corvane/endpoint_builder.h"
#include "corvane/endpoint_error.h"
#include "corvane/socket/socket_handle.h"
#include "corvane/socket/transports/relay_transport.h"
#include "platform/async/watchable.h"
#include "platform/quic/driver/connecting.h"
#include "platform/quic/driver/incoming.h"

namespace corvane {

class Endpoint;

struct ConnectOptions {
  // Offered after the main ALPN, in this order.
  std::vector<std::string> extra_alpns;
  // This connection's transport settings, its send window included; none: the endpoint's.
  std::shared_ptr<const QuicTransportConfig> transport_config;
};

// The peer identity as the handshake completion reads it: nothing, a list of certificates (a raw
// key is a list of one SubjectPublicKeyInfo), or something else (its debug text).
struct PeerIdentityView {
  enum class Kind : std::uint8_t { None, Certificates, Other };
  Kind kind = Kind::None;
  std::vector<std::vector<std::uint8_t>> certificates;
  std::string other_debug;

  static PeerIdentityView of(const platform::quic::crypto::PeerIdentity& identity);
};

// The remote's id from its identity: exactly one certificate, an Ed25519 SubjectPublicKeyInfo whose
// key is a valid point. WARN (target corvane::endpoint::connection) "no peer certificate found",
// "invalid peer certificate: <debug>" or "expected a single peer certificate, but <n> found"; a bad
// key fails without a line.
platform::error::Result<EndpointId, RemoteEndpointIdError> remote_id_from_identity(const PeerIdentityView& identity);

// The negotiated ALPN from the handshake data. Errors: UnknownHandshake when the data is of another
// kind (none), Unavailable when it names no protocol.
platform::error::Result<std::string, AlpnError> alpn_from_handshake(
    const std::optional<platform::quic::driver::HandshakeData>& data);

// Online over a relay-status watcher: completes once an entry is Connected; pending for good once
// the watcher's sources are gone.
platform::async::asio::awaitable<void> wait_until_online(
    platform::async::Watcher<std::vector<std::optional<socket::transports::RelayStatus>>> statuses);

// A handshake under way (outgoing, or an accepted incoming attempt). Move-only; dropping it drops
// the handshake and any setup step in progress.
class Connecting {
 public:
  Connecting(platform::quic::driver::Connecting quic, std::shared_ptr<const Endpoint> endpoint,
             std::optional<EndpointId> dialled);
  Connecting(Connecting&&) noexcept = default;
  Connecting& operator=(Connecting&&) noexcept = default;

  // The handshake, then the completion (see the top of this file). Once per object.
  platform::async::asio::awaitable<platform::error::Result<Connection, ConnectingError>> established();
  // The negotiated ALPN, once the peer's first flight was processed. Errors: ConnectionError (the
  // handshake failed), UnknownHandshake, Unavailable.
  platform::async::asio::awaitable<platform::error::Result<std::string, AlpnError>> alpn();

 private:
  platform::quic::driver::Connecting quic_;
  std::shared_ptr<const Endpoint> endpoint_;
  std::optional<EndpointId> dialled_;
};

// An incoming connection whose handshake is running.
using Accepting = Connecting;

class Incoming;

// `Incoming::retry` declined: the attempt is handed back so it can still be refused or ignored.
class RetryError : public platform::error::StackError {
 public:
  RetryError(std::unique_ptr<Incoming> incoming, platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  // Takes the attempt back (once).
  Incoming into_incoming();

 private:
  std::shared_ptr<Incoming> incoming_;
};

// An incoming connection attempt, before the application decides. Each decision consumes it;
// dropping it undecided refuses it.
class Incoming {
 public:
  Incoming(platform::quic::driver::Incoming quic, std::shared_ptr<const Endpoint> endpoint)
      : quic_(std::move(quic)), endpoint_(std::move(endpoint)) {}
  Incoming(Incoming&&) noexcept = default;
  Incoming& operator=(Incoming&&) noexcept = default;

  std::optional<platform::udp::Endpoint> remote_address() const { return quic_.remote_address(); }
  bool remote_address_validated() const { return quic_.remote_address_validated(); }

  // Errors: the attempt already ended.
  platform::error::Result<Accepting, platform::quic::driver::ConnectionError> accept() &&;
  void refuse() && { std::move(quic_).refuse(); }
  void ignore() && { std::move(quic_).ignore(); }
  platform::error::Result<void, RetryError> retry() &&;

 private:
  platform::quic::driver::Incoming quic_;
  std::shared_ptr<const Endpoint> endpoint_;
};

class Endpoint {
 public:
  struct Inner;
  explicit Endpoint(std::shared_ptr<Inner> inner);
  // The endpoint over a started socket (bind's step; the socket is not closed yet).
  static Endpoint from_parts(SecretKey key, std::shared_ptr<socket::SocketHandle> socket,
                             std::shared_ptr<const EndpointCryptoConfig> crypto, std::vector<std::string> alpns);
  // A copy of the handle; the socket lives while any does.
  Endpoint(const Endpoint&) = default;
  Endpoint& operator=(const Endpoint&) = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&&) noexcept = default;
  ~Endpoint();

  const EndpointId& id() const noexcept;
  const SecretKey& secret_key() const noexcept;
  // The own id with the current direct addresses (and the home relay, once one is known).
  EndpointAddr addr() const;
  // The bound IP socket addresses (IPv4 first).
  std::vector<platform::udp::Endpoint> bound_sockets() const;
  bool is_closed() const noexcept;

  platform::async::asio::awaitable<platform::error::Result<Connection, ConnectError>> connect(EndpointAddr addr,
                                                                                              std::string alpn) const;
  platform::async::asio::awaitable<platform::error::Result<Connecting, ConnectStartError>> connect_with_opts(
      EndpointAddr addr, std::string alpn, ConnectOptions options) const;

  // The next attempt, or none once the endpoint is closed. Logs `corvane::_events::conn::incoming`
  // (remote_addr) at DEBUG for every attempt.
  platform::async::asio::awaitable<std::optional<Incoming>> accept() const;
  // Accept these protocols from now on. Errors: the endpoint is closed.
  platform::error::Result<void, Closed> set_alpns(std::vector<std::string> alpns) const;

  platform::async::asio::awaitable<void> online() const;
  // The graceful end (the socket's close). Never fails; returns at once when already closed.
  platform::async::asio::awaitable<void> close() const;
  // The end for a short-lived command: the peers are told (every connection's close goes out) and
  // the socket closes without waiting out the connections' draining. Never fails.
  platform::async::asio::awaitable<void> close_once_sent() const;

  // For the address-lookup services and tests.
  const std::shared_ptr<socket::SocketHandle>& socket_handle() const noexcept;
  const EndpointCryptoConfig& crypto() const noexcept;

 private:
  std::shared_ptr<Inner> inner_;
};

// The TLS server name of `id` (crypto layer's form: 52 extended-hex base32 characters +
// ".corvane.invalid").
std::string endpoint_server_name(const EndpointId& id);

}  // namespace corvane

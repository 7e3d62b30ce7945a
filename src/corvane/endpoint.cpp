/*
 * Dials and accepts connections over a shared socket handle and turns finished QUIC handshakes
 * into authenticated Connections. connect runs two stages: connect_with_opts asks the hooks, has
 * the socket's actor resolve the remote and starts QUIC; Connecting::established then reads the
 * peer's id and ALPN, registers the connection with the actor and runs the post-handshake hooks. A
 * connecting attempt holds its own Endpoint, so the socket handle is there when established needs
 * it. A failure at one step ends the attempt with an error naming the stage.
 */
#include "corvane/endpoint.h"

#include <mutex>
#include <span>

#include "corvane/socket/addr_conv.h"
#include "corvane/socket/mapped_addrs/addr_map.h"
#include "platform/async/oneshot.h"
#include "platform/async/span_executor.h"
#include "platform/log/owned_span.h"
#include "platform/log/log.h"
#include "platform/quic/crypto/raw_public_key.h"
#include "platform/text/utf8.h"

namespace corvane {

namespace async = platform::async;
namespace asio = boost::asio;
namespace quic = platform::quic;
using platform::error::Result;
using platform::error::unexpected;

namespace {

constexpr const char* kEndpointTarget = "corvane::endpoint";
constexpr const char* kConnectionTarget = "corvane::endpoint::connection";

// A view, not a copy: the string must outlive it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ALPN bytes as text, every invalid UTF-8 subpart shown as U+FFFD.
std::string alpn_text(std::string_view alpn) { return platform::text::utf8_lossy(alpn); }

std::string side_text(quic::Side side) { return side == quic::Side::Client ? "Client" : "Server"; }

// Pending for good (the caller bounds or drops it).
asio::awaitable<void> pend_forever() {
  // The pair keeps the sending half alive for as long as the coroutine runs, and nothing is sent
  // on it, so recv has nothing to complete with.
  auto channel = async::oneshot<int>();
  for (;;) {
    auto op = channel.second.recv();
    (void)co_await std::move(op);
  }
}

// The first stage of `connect`, its result in a slot (a task's result must be default-constructible).
asio::awaitable<std::optional<Result<Connecting, ConnectStartError>>> start_connect(Endpoint ep, EndpointAddr addr,
                                                                                  std::string alpn) {
  // The parameters are taken by value, so the coroutine frame owns the endpoint, address and ALPN
  // while the work is suspended.
  auto op = ep.connect_with_opts(std::move(addr), std::move(alpn), ConnectOptions{});
  auto started = co_await std::move(op);
  co_return std::optional<Result<Connecting, ConnectStartError>>(std::move(started));
}

}  // namespace

// State behind an Endpoint. alpn_mu guards alpns; the other fields are set in from_parts before
// Inner is handed out and are not written here afterwards, so they are read without the lock.
struct Endpoint::Inner {
  // Only an initial value that lets Inner be default-built; from_parts replaces it.
  SecretKey secret_key = SecretKey::generate();
  std::shared_ptr<socket::SocketHandle> socket;
  std::shared_ptr<const EndpointCryptoConfig> crypto;
  mutable std::mutex alpn_mu;
  std::vector<std::string> alpns;
};

Endpoint::Endpoint(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

Endpoint Endpoint::from_parts(SecretKey key, std::shared_ptr<socket::SocketHandle> socket,
                              std::shared_ptr<const EndpointCryptoConfig> crypto, std::vector<std::string> alpns) {
  auto inner = std::make_shared<Inner>();
  inner->secret_key = std::move(key);
  inner->socket = std::move(socket);
  inner->crypto = std::move(crypto);
  inner->alpns = std::move(alpns);
  return Endpoint(std::move(inner));
}
Endpoint::~Endpoint() = default;

const EndpointId& Endpoint::id() const noexcept { return inner_->secret_key.public_key(); }
// This and the next two accessors return references to what Inner holds, so they are valid only
// while something keeps that Inner alive.
const SecretKey& Endpoint::secret_key() const noexcept { return inner_->secret_key; }
const std::shared_ptr<socket::SocketHandle>& Endpoint::socket_handle() const noexcept { return inner_->socket; }
const EndpointCryptoConfig& Endpoint::crypto() const noexcept { return *inner_->crypto; }

// True from the start of a shutdown, not only once it has finished, so new work is refused while
// closing is under way. The answer is a snapshot: closing may begin right after it.
bool Endpoint::is_closed() const noexcept {
  const auto& sd = inner_->socket->socket()->shutdown;
  return sd.is_closed() || sd.at_close_start.is_cancelled();
}

EndpointAddr Endpoint::addr() const {
  const auto& sock = inner_->socket->socket();
  // The set drops repeated addresses. The direct addresses and the home relay are read one after
  // the other from separate watchers, so the result is a snapshot of the moment, not one atomic
  // state.
  std::set<SocketAddr> direct;
  for (const auto& d : sock->direct_addrs.addrs.get()) direct.insert(d.addr);
  return EndpointAddr::from_parts(id(), sock->home_relay_watch.get(), direct);
}

std::vector<platform::udp::Endpoint> Endpoint::bound_sockets() const {
  std::vector<platform::udp::Endpoint> out;
  // Local addresses that are not IP addresses are left out.
  for (const auto& a : inner_->socket->socket()->local_addrs_snapshot())
    if (const auto* ip = a.as_ip()) out.push_back(*ip);
  return out;
}

Result<void, Closed> Endpoint::set_alpns(std::vector<std::string> alpns) const {
  if (is_closed()) return unexpected(Closed());
  // The lock covers both the stored list and the server config built from it. Without that, two
  // concurrent calls could leave the list of one beside the config of the other.
  std::lock_guard lock(inner_->alpn_mu);
  inner_->alpns = std::move(alpns);
  inner_->socket->quic().set_server_config(make_server_config(*inner_->crypto, inner_->alpns));
  return {};
}

asio::awaitable<Result<Connection, ConnectError>> Endpoint::connect(EndpointAddr addr, std::string alpn) const {
  // Copied because addr is moved into the first stage, while the closing log line still needs the
  // id.
  const EndpointId remote = addr.id;
  // The remote is recorded once the endpoint is known to be open (as the first step does).
  platform::log::OwnedSpan span;
  {
    const std::string me = id().short_text();
    const std::string text = alpn_text(alpn);
    if (is_closed()) {
      // The scoped Span ends with its block, before the first co_await; only the OwnedSpan
      // captured inside it travels on.
      platform::log::Span s("connect", {{"me", me}, {"alpn", text}});
      span = platform::log::OwnedSpan::current();
    } else {
      platform::log::Span s("connect", {{"me", me}, {"remote", remote.short_text()}, {"alpn", text}});
      span = platform::log::OwnedSpan::current();
    }
  }
  // The span covers the first stage only; established() is awaited outside it. start_connect
  // always fills its slot, so it is dereferenced below without a test.
  auto start_op = async::in_span(std::move(span), start_connect(*this, std::move(addr), alpn));
  auto started_slot = co_await std::move(start_op);
  auto started = std::move(*started_slot);
  if (!started) co_return unexpected(ConnectError::connect(std::move(started.error())));
  // Errors before this point are reported as ConnectError::connect, those of the handshake and the
  // steps after it as ConnectError::connecting.
  auto done_op = started->established();
  auto done = co_await std::move(done_op);
  if (!done) co_return unexpected(ConnectError::connecting(std::move(done.error())));
  KESTRUNE_DEBUG(kEndpointTarget, "Connection established.", {"me", id().short_text()}, {"remote", remote.short_text()},
                 {"alpn", alpn_text(alpn)});
  co_return std::move(*done);
}

asio::awaitable<Result<Connecting, ConnectStartError>> Endpoint::connect_with_opts(EndpointAddr addr,
                                                                                   std::string alpn,
                                                                                   ConnectOptions options) const {
  if (is_closed()) co_return unexpected(ConnectStartError::endpoint_closed());
  const auto& handle = inner_->socket;
  // The hooks run one after another, and the first Deny ends the attempt. They come before the
  // self-connect and empty-ALPN checks, so a hook sees those attempts too and its refusal wins.
  for (const auto& hook : handle->socket()->hooks.inner) {
    auto op = hook->pre_connect(addr, bytes_of(alpn));
    auto outcome = co_await std::move(op);
    if (outcome == PreConnectOutcome::Deny) co_return unexpected(ConnectStartError::locally_rejected());
  }
  if (addr.id == id()) co_return unexpected(ConnectStartError::self_connect());
  if (alpn.empty()) co_return unexpected(ConnectStartError::invalid_alpn());

  KESTRUNE_DEBUG("corvane::_events::conn::connecting", "", {"remote_id", addr.id.short_text()},
                 {"alpn", alpn_text(alpn)});
  if (platform::log::detail::level_may_be_enabled(platform::log::Level::Debug)) {
    std::string ips = "[";
    // The text starts as "[", of length 1, so only the second and later addresses get a separator:
    // "[a, b]".
    for (const auto& ip : addr.ip_addrs()) ips += (ips.size() > 1 ? ", " : "") + ip.text();
    ips += "]";
    const auto relay = addr.relay_url();
    KESTRUNE_DEBUG(kEndpointTarget, "connecting", {"relay_url", relay ? relay->debug() : std::string("None")},
                   {"ip_addresses", ips});
  }

  auto reply_channel = async::oneshot<socket::remote_map::ResolveReply>();
  // Taken before addr is moved into the message; the steps after the lookup work from this id.
  const EndpointId remote = addr.id;
  auto sender = handle->actor_sender();
  socket::ActorMessage msg{socket::ActorMessage::ResolveRemote{std::move(addr), std::move(reply_channel.first)}};
  auto send_op = sender.send(std::move(msg));
  auto sent = co_await std::move(send_op);
  // The send fails when the actor no longer takes messages. That is reported like a lost reply
  // below, not as a failed lookup.
  if (!sent) co_return unexpected(ConnectStartError::internal_consistency(RemoteStateActorStoppedError()));
  auto recv_op = reply_channel.second.recv();
  auto reply = co_await std::move(recv_op);
  // The reply has two layers: an empty one means that no answer came, while an error inside a
  // delivered one is the outcome of the lookup and becomes no_address.
  if (!reply) co_return unexpected(ConnectStartError::internal_consistency(RemoteStateActorStoppedError()));
  if (!*reply) co_return unexpected(ConnectStartError::no_address(std::move(reply->error())));
  // QUIC dials an address mapped to the endpoint id, not one of the addresses in addr. Asking for
  // it after the lookup means a failed lookup creates no entry here.
  const auto mapped = handle->socket()->mapped_addrs.endpoint_addrs.get_or_create(remote);

  // The main protocol goes first, then the extra ones in the order given.
  std::vector<std::string> alpns{alpn};
  for (auto& extra : options.extra_alpns) alpns.push_back(std::move(extra));
  const auto client = make_client_config(*inner_->crypto, alpns);
  // Points into options, which lives in this coroutine's frame and so outlasts the connect call
  // below. Without a transport config both this and send_window stay empty.
  const platform::quic::ConnectionConfig* transport =
      options.transport_config ? &options.transport_config->connection : nullptr;
  const std::optional<std::uint64_t> send_window =
      options.transport_config ? std::optional(options.transport_config->send_window) : std::nullopt;
  auto quic_connecting =
      handle->quic().connect(client, mapped.socket_addr(), endpoint_server_name(remote), transport, send_window);
  if (!quic_connecting) co_return unexpected(ConnectStartError::quic(std::move(quic_connecting.error())));
  // The shared Endpoint copy keeps the socket handle reachable for established(), even if the
  // caller drops its own Endpoint first. The dialled id goes along with it.
  co_return Connecting(std::move(*quic_connecting), std::make_shared<const Endpoint>(*this), remote);
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
  auto op = inner_->socket->quic().accept();
  auto next = co_await std::move(op);
  // No further connection is passed on as an empty optional, not as an error, so an accept loop
  // can end on it.
  if (!next) co_return std::nullopt;
  if (platform::log::detail::level_may_be_enabled(platform::log::Level::Debug)) {
    std::string remote = "None";
    // QUIC reports a mapped address, so it is translated back to the transport address for the
    // log. The text stays "None" when there is no address or no translation.
    if (auto ra = next->remote_address()) {
      const auto& mapped = inner_->socket->socket()->mapped_addrs;
      if (auto t = socket::mapped_addrs::mapped_to_transport_addr(*ra, mapped.relay_addrs, mapped.custom_addrs))
        remote = t->debug();
    }
    KESTRUNE_DEBUG("corvane::_events::conn::incoming", "", {"remote_addr", remote});
  }
  co_return Incoming(std::move(*next), std::make_shared<const Endpoint>(*this));
}

asio::awaitable<void> Endpoint::online() const {
  // There is no time limit here: without a connected relay this does not return, so the caller has
  // to bound the wait.
  auto op = wait_until_online(inner_->socket->socket()->relay_status_watch);
  co_await std::move(op);
}

asio::awaitable<void> Endpoint::close() const {
  // The local share keeps the socket handle alive until closing is done, even if this Endpoint is
  // destroyed while the coroutine is suspended.
  auto handle = inner_->socket;
  auto op = handle->close();
  co_await std::move(op);
}

asio::awaitable<void> Endpoint::close_once_sent() const {
  // Held for the same reason as in close().
  auto handle = inner_->socket;
  auto op = handle->close_once_sent();
  co_await std::move(op);
}

asio::awaitable<void> wait_until_online(
    async::Watcher<std::vector<std::optional<socket::transports::RelayStatus>>> statuses) {
  // One connected relay is enough; empty entries count as not connected.
  auto connected = [](const std::vector<std::optional<socket::transports::RelayStatus>>& list) {
    for (const auto& s : list)
      if (s && s->state.kind == socket::transports::RelayState::Kind::Connected) return true;
    return false;
  };
  // The current value is tested and marked seen in one step, so updated() then waits for a newer
  // one. A relay that is already connected returns at once instead of waiting for the next change.
  if (connected(statuses.get_and_mark_seen())) co_return;
  for (;;) {
    auto op = statuses.updated();
    auto next = co_await std::move(op);
    if (!next) break;  // the sources are gone: never online from here
    if (connected(*next)) co_return;
  }
  // Returning here would tell the caller that the endpoint is online, so the wait stays pending
  // instead.
  auto op = pend_forever();
  co_await std::move(op);
}

// --- Identity and ALPN of a finished handshake

PeerIdentityView PeerIdentityView::of(const quic::crypto::PeerIdentity& identity) {
  // A raw public key becomes a list of one entry, so remote_id_from_identity handles it and an
  // X.509 chain in the same way. An identity of neither form leaves the view as default-built.
  PeerIdentityView v;
  if (const auto* spki = std::get_if<quic::crypto::RawPublicKeySpki>(&identity)) {
    v.kind = Kind::Certificates;
    v.certificates.emplace_back(spki->begin(), spki->end());
  } else if (const auto* chain = std::get_if<quic::crypto::X509Chain>(&identity)) {
    v.kind = Kind::Certificates;
    v.certificates = chain->certificates_der;
  }
  return v;
}

Result<EndpointId, RemoteEndpointIdError> remote_id_from_identity(const PeerIdentityView& identity) {
  switch (identity.kind) {
    case PeerIdentityView::Kind::None:
      KESTRUNE_WARN(kConnectionTarget, "no peer certificate found");
      return unexpected(RemoteEndpointIdError());
    case PeerIdentityView::Kind::Other:
      KESTRUNE_WARN(kConnectionTarget, "invalid peer certificate: " + identity.other_debug);
      return unexpected(RemoteEndpointIdError());
    case PeerIdentityView::Kind::Certificates:
      break;
  }
  // A raw public key stands alone, so an empty list or a chain of two is refused. A single X.509
  // certificate passes this count but must still parse as a raw public key below.
  if (identity.certificates.size() != 1) {
    KESTRUNE_WARN(kConnectionTarget,
                  "expected a single peer certificate, but " + std::to_string(identity.certificates.size()) + " found");
    return unexpected(RemoteEndpointIdError());
  }
  const auto key = quic::crypto::key_from_raw_public_key_spki(identity.certificates.front());
  if (!key) return unexpected(RemoteEndpointIdError());
  // Parsing the wrapper is not enough: the key bytes themselves can still be refused.
  auto id = PublicKey::from_bytes(*key);
  if (!id) return unexpected(RemoteEndpointIdError());
  return *id;
}

Result<std::string, AlpnError> alpn_from_handshake(const std::optional<quic::driver::HandshakeData>& data) {
  // Missing handshake data and a handshake without an ALPN are kept apart as two different errors.
  if (!data) return unexpected(AlpnError::unknown_handshake());
  if (!data->alpn) return unexpected(AlpnError::unavailable());
  return *data->alpn;
}

// --- Connecting

Connecting::Connecting(quic::driver::Connecting quic, std::shared_ptr<const Endpoint> endpoint,
                       std::optional<EndpointId> dialled)
    : quic_(std::move(quic)), endpoint_(std::move(endpoint)), dialled_(dialled) {}

asio::awaitable<Result<std::string, AlpnError>> Connecting::alpn() {
  // Waits for the handshake data only, so the protocol can be asked for before established() is
  // awaited.
  auto op = quic_.handshake_data();
  auto data = co_await std::move(op);
  if (!data) co_return unexpected(AlpnError::connection_error(std::move(data.error())));
  co_return alpn_from_handshake(*data);
}

asio::awaitable<Result<Connection, ConnectingError>> Connecting::established() {
  auto est_op = quic_.established();
  auto est = co_await std::move(est_op);
  if (!est) co_return unexpected(ConnectingError::connection_error(std::move(est.error())));
  quic::driver::Connection conn = std::move(*est);

  // The remote's id and the protocol (a failure releases the connection, which closes it).
  auto fail = [&conn](AuthenticationError why) -> ConnectingError {
    // If the connection has already closed, its own reason is reported, since a missing id or ALPN
    // may only be a consequence of that.
    if (auto reason = conn.close_reason()) return ConnectingError::connection_error(std::move(*reason));
    return ConnectingError::handshake_failure(std::move(why));
  };
  auto remote = remote_id_from_identity(PeerIdentityView::of(conn.peer_identity()));
  if (!remote) co_return unexpected(fail(AuthenticationError::remote_id(std::move(remote.error()))));
  auto alpn = conn.alpn();
  if (!alpn) co_return unexpected(fail(AuthenticationError::no_alpn()));
  KESTRUNE_DEBUG("corvane::_events::conn::connected", "", {"conn_id", conn.stable_id()},
                 {"side", side_text(conn.side())}, {"remote_id", remote->short_text()}, {"alpn", alpn_text(*alpn)});

  // Registration with the socket, then the post-handshake hooks.
  const auto& handle = endpoint_->socket_handle();
  auto reply_channel = async::oneshot<std::shared_ptr<socket::remote_map::PathWatcher>>();
  auto sender = handle->actor_sender();
  // The actor gets its own copy of the connection handle together with the sending half for its
  // answer.
  socket::ActorMessage msg{socket::ActorMessage::AddConnection{*remote, conn, std::move(reply_channel.first)}};
  auto send_op = sender.send(std::move(msg));
  auto sent = co_await std::move(send_op);
  if (!sent) co_return unexpected(ConnectingError::internal_consistency(RemoteStateActorStoppedError()));
  auto recv_op = reply_channel.second.recv();
  auto paths = co_await std::move(recv_op);
  // Only a missing answer is an error. An answer holding a null PathWatcher passes and gives a
  // Connection whose paths() is null.
  if (!paths) co_return unexpected(ConnectingError::internal_consistency(RemoteStateActorStoppedError()));

  Connection connection(conn, *remote, std::move(*alpn), std::move(*paths));
  // The hooks see a connection that is already authenticated and registered. They run in order,
  // and the first refusal stops the rest.
  for (const auto& hook : handle->socket()->hooks.inner) {
    auto op = hook->post_handshake(connection);
    auto outcome = co_await std::move(op);
    if (!outcome.allow) {
      // The actor was given a copy too, so dropping the handles here need not close the
      // connection. The explicit close also passes on the hook's own code and reason.
      connection.close(outcome.error_code,
                       std::string_view(reinterpret_cast<const char*>(outcome.reason.data()), outcome.reason.size()));
      co_return unexpected(ConnectingError::locally_rejected());
    }
  }
  co_return connection;
}

// --- Incoming

RetryError::RetryError(std::unique_ptr<Incoming> incoming, platform::error::ErrorLocation where)
    : StackError("RetryError", "", "retry() with validated Incoming", where), incoming_(std::move(incoming)) {}

// Moves the Incoming out of the error, so it can be taken only once.
Incoming RetryError::into_incoming() { return std::move(*incoming_); }

Result<Accepting, quic::driver::ConnectionError> Incoming::accept() && {
  auto c = std::move(quic_).accept();
  if (!c) return unexpected(std::move(c.error()));
  // No dialled id is given: on this side the remote becomes known only through the handshake.
  return Accepting(std::move(*c), std::move(endpoint_), std::nullopt);
}

Result<void, RetryError> Incoming::retry() && {
  // Copied before the retry so that a failure can rebuild a complete Incoming. The failed QUIC
  // retry hands its Incoming back as the error, and the caller gets it wrapped in RetryError and
  // can still accept it.
  auto endpoint = endpoint_;
  auto r = std::move(quic_).retry();
  if (r) return {};
  return unexpected(RetryError(std::make_unique<Incoming>(std::move(r.error()), std::move(endpoint))));
}

// --- Connection

asio::awaitable<quic::driver::ConnectionError> Connection::wait_closed() const {
  // A connection that has already ended answers here without suspending.
  if (auto reason = quic_.close_reason()) co_return std::move(*reason);
  auto op = quic_.closed();
  auto closed = co_await std::move(op);
  co_return std::move(closed.reason);
}

// The name is made from the key bytes of the id, with no host name involved.
std::string endpoint_server_name(const EndpointId& id) { return quic::crypto::endpoint_server_name(id.as_bytes()); }

}  // namespace corvane

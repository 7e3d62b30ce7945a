#pragma once
// An established QUIC connection, for coroutines.
//
// `Connection` is a strong, cheaply copied handle: the connection lives while any copy of it (or of
// its streams) does; when the last is gone it is closed with application code 0. `WeakConnection`
// never keeps it alive. Every call is thread-safe; awaiting calls resume on the caller's executor
// and, when cancelled, have taken nothing (no stream was opened or accepted).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error/error.h"
#include "platform/quic/crypto/crypto_types.h"
#include "platform/quic/driver/connection_error.h"
#include "platform/quic/driver/recv_stream.h"
#include "platform/quic/driver/send_stream.h"
#include "platform/quic/nat_traversal.h"
#include "platform/quic/path_event.h"
#include "platform/quic/time.h"
#include "platform/udp/udp_socket.h"

namespace platform::quic::driver {

namespace asio = boost::asio;

namespace detail {
class ConnectionRef;
}

// Figures of one path of a connection.
struct PathStats {
  std::uint64_t path_id = 0;
  Duration rtt{};
  std::uint64_t congestion_window = 0;
};

// How a connection ended.
struct ConnectionClosed {
  ConnectionError reason;
  std::vector<PathStats> paths;  // as they were when it ended
};

class WeakConnection;
class ObservedAddressWatch;

class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}

  // Unique in the process and stable for the connection's life.
  std::uint64_t stable_id() const;
  Side side() const;
  // The peer's raw key (44-byte SubjectPublicKeyInfo) or X.509 chain.
  crypto::PeerIdentity peer_identity() const;
  std::optional<std::string> alpn() const;
  // The address we send to (path 0) while the connection lives.
  std::optional<udp::Endpoint> remote_address() const;
  // The smoothed round-trip time of path 0.
  Duration rtt() const;

  // Closes with an application code; the peer sees it with `reason` (at most 100 bytes go out).
  // Open streams fail with ConnectionLost. No effect once closed.
  void close(std::uint64_t code, std::string_view reason);
  // Why it ended, once it has.
  std::optional<ConnectionError> close_reason() const;
  // Completes once the connection has ended.
  asio::awaitable<ConnectionClosed> closed() const;
  // The same without keeping the connection alive: also completes when the connection ends because
  // its last handle is gone. The operation may outlive this handle.
  asio::awaitable<ConnectionClosed> closed_weakly() const;

  // Opens a stream, waiting while the peer's stream limit allows none. Errors: the connection's end.
  asio::awaitable<error::Result<std::pair<SendStream, RecvStream>, ConnectionError>> open_bi();
  asio::awaitable<error::Result<SendStream, ConnectionError>> open_uni();
  // The next stream the peer opened, waiting for one. Errors: the connection's end.
  asio::awaitable<error::Result<std::pair<SendStream, RecvStream>, ConnectionError>> accept_bi();
  asio::awaitable<error::Result<RecvStream, ConnectionError>> accept_uni();

  // --- Paths (multipath, negotiated by both ends; path 0 is the first). The rules are the core's
  // (platform/quic/connection.h); each call takes effect at once and the driver sends what it queued.
  // Once the connection has ended: open_path says MultipathNotNegotiated, close_path AlreadyClosed,
  // the others PathError::Closed.
  // The network path of `id` (remote address, local IP); none once it is discarded. The local IP is
  // the one the path was opened with, else the local address its packets arrive at.
  std::optional<NetworkPath> network_path(PathId id) const;
  // The source address of the latest packet received on `id` (IPv6 form); none before the first,
  // once the path is discarded or the connection has ended.
  std::optional<udp::Endpoint> latest_datagram_source(PathId id) const;
  // Opens a path (a client only) and returns its id without waiting for its validation: that comes
  // as an Established or an Abandoned(ValidationFailed) event. An open path to the same network path
  // is returned instead.
  error::Result<PathId, OpenPathError> open_path(const udp::Endpoint& remote, std::optional<udp::IpAddress> local_ip,
                                                 PathStatus status);
  error::Result<void, ClosePathError> close_path(PathId id);
  // Returns the previous status.
  error::Result<PathStatus, PathError> set_path_status(PathId id, PathStatus status);
  // Returns the previous value; none: only the connection's idle timeout applies.
  error::Result<std::optional<Duration>, PathError> set_path_max_idle_timeout(PathId id,
                                                                             std::optional<Duration> timeout);
  error::Result<void, PathError> ping_path(PathId id);
  // Also for an abandoned path until it is discarded.
  std::optional<quic::PathStats> path_stats(PathId id) const;
  // The connection's one ordered stream of path events: the next one, waiting for it; a Lagged event
  // first when the reader fell behind and events were dropped. None once the connection has ended
  // and no event is left. Cancellation takes no event.
  asio::awaitable<std::optional<PathEvent>> next_path_event();

  // --- NAT traversal (negotiated by both ends; rounds open paths, so multipath too). Candidates we
  // add are advertised to the peer; the peer's come as notices. Errors of all of these: NotNegotiated
  // and ConnectionClosed (also once the connection has ended); add_local_candidate also
  // TooManyAddresses. Each call takes effect at once and the driver sends what it queued.
  error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> local_candidates() const;
  error::Result<void, NatTraversalFailure> add_local_candidate(const udp::Endpoint& address);
  // Removing one that is not advertised does nothing.
  error::Result<void, NatTraversalFailure> remove_local_candidate(const udp::Endpoint& address);
  error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> remote_candidates() const;
  // The peer's candidate notices in order (Added/Removed): the next one, waiting for it; a Lagged
  // notice with the count first when the reader fell behind and notices were dropped. None once the
  // connection has ended and no notice is left. Cancellation takes no notice.
  asio::awaitable<std::optional<CandidateNotice>> next_candidate_notice();
  // A client's reach-out round: returns the remote candidates it probes; the paths that validate come
  // as Established path events. Errors: NotAllowedForThisSide (a server), NotNegotiated,
  // NotEnoughAddresses, FailedToEstablishPaths (with the path error), ConnectionClosed.
  error::Result<std::vector<udp::Endpoint>, NatTraversalFailure> initiate_nat_traversal();

  // --- Address discovery: the address the peer reports seeing us at on `path` (ReceiveOnly role).
  ObservedAddressWatch watch_observed_address(PathId path = 0) const;

  WeakConnection weak() const;
  friend bool operator==(const Connection& a, const Connection& b) noexcept { return a.ref_ == b.ref_; }

 private:
  friend struct DriverTestAccess;  // lets tests look at the core connection

  std::shared_ptr<detail::ConnectionRef> ref_;
};

// The observed address of one path: `next` gives the current value first (waiting until the peer
// has reported one), then each change. None once the connection has ended, the path is discarded,
// or the connection's own address-discovery role is not ReceiveOnly (then nothing will ever be reported). Several
// changes between two calls give the latest only. Keeps the connection alive while it exists.
class ObservedAddressWatch {
 public:
  ObservedAddressWatch(std::shared_ptr<detail::ConnectionRef> ref, PathId path) : ref_(std::move(ref)), path_(path) {}
  // The watch must outlive the call. Cancellation takes nothing: the next call gives the same value.
  asio::awaitable<std::optional<udp::Endpoint>> next();

 private:
  std::shared_ptr<detail::ConnectionRef> ref_;
  PathId path_;
  std::optional<PeerAddress> seen_;
};

class WeakConnection {
 public:
  WeakConnection() = default;
  explicit WeakConnection(std::weak_ptr<detail::ConnectionRef> ref) : ref_(std::move(ref)) {}
  // The connection, while some strong handle keeps it.
  std::optional<Connection> upgrade() const;

 private:
  std::weak_ptr<detail::ConnectionRef> ref_;
};

}  // namespace platform::quic::driver

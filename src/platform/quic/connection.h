#pragma once
// One QUIC v1 connection, sans-I/O: datagrams and time in, datagrams and the next deadline out.
//
// The owner (an endpoint, or a test) feeds every datagram routed to this connection to `receive`,
// calls `poll_transmit` until it returns nothing, and calls `on_timeout` when `next_deadline`
// passes. Nothing here reads a clock or touches a socket.
//
// Scope: the TLS handshake through `crypto::TlsSession`
// with Initial/Handshake/1-RTT packet protection, ACKs, loss detection and probe timeouts, Cubic with
// pacing, bidirectional and unidirectional streams with stream and connection flow control, the
// amplification limit before address validation, idle timeout, keep-alive and CONNECTION_CLOSE.
// A datagram that cannot be processed but ends in a reset token the peer gave us ends the connection
// (`CloseReason::Kind::Reset`).
// 1-RTT keys can be updated by either side (`initiate_key_update`); a peer's update is followed and
// answered, and the previous read keys stay for three probe timeouts for reordered packets.
// DATAGRAM frames are sent and received within the announced maximum frame size, with bounded
// queues both ways.
// Paths: the connection sends over path 0 to the peer address it was given (`receive` with a source
// and `poll_transmit_to` with a destination). A server follows a client that migrates or whose NAT
// rebinds: a non-probing packet with the highest packet number from a new address moves the path
// there, and until a PATH_CHALLENGE to it is answered only three times what arrived from it may be
// sent; a failed validation goes back to the last validated address. A client that changed its
// local address calls `migrate`. A client never follows a source address: its first path may be
// dialled to a mapped address while replies arrive from the real one, so packets are matched by
// connection id alone. RTT and congestion state restart when the peer's IP (not just its port)
// changes.
// Multipath (both sides announce initial_max_path_id): further paths with their own ids, packet
// number spaces (and nonces), connection ids, RTT, congestion control, status, idle timeout and
// keep-alive; the client opens them, both sides validate them, and each datagram goes on the best
// path neither side marked Backup. Path events report what happens to them. Address discovery
// (OBSERVED_ADDRESS) and NAT traversal (candidates both ways, the client's reach-out rounds) ride
// on the same paths.
// ECN: packets go out marked ECT(0) (`Transmit::ecn`) while the path proves, by the counts in the
// peer's ACKs, that the marks arrive (`Path::ecn`); CE marks count as congestion. The codepoint each
// datagram arrived with is passed to `receive` and reported back in our ACKs.
// Path MTU: each path starts at max_datagram_size and probes larger sizes (`Path::mtu`, a PING
// padded to the size; a lost probe is no congestion signal); a black hole falls back to the base.
// DATAGRAM payloads are sized for the base, so a smaller path MTU later never strands one.
// A client abandons the attempt (`CloseReason::Kind::VersionMismatch`) on a Version Negotiation packet
// that echoes its ids, does not list version 1, and comes before any other packet was processed;
// every other Version Negotiation packet is discarded.
// A client follows one Retry (integrity tag checked, new Initial keys, its data sent again); a server
// is told by its endpoint how the client's address was validated (`ClientValidation`).
// Not yet: 0-RTT (never used by design).
//
// Not thread-safe; one owner drives it.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/ack_tracker.h"
#include "platform/quic/congestion_controller.h"
#include "platform/quic/connection_ids.h"
#include "platform/quic/crypto/tls_config.h"
#include "platform/quic/crypto/tls_session.h"
#include "platform/quic/datagram_queue.h"
#include "platform/quic/flow_control.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet_protection.h"
#include "platform/quic/nat_traversal.h"
#include "platform/quic/path.h"
#include "platform/quic/path_event.h"
#include "platform/quic/peer_address.h"
#include "platform/quic/range_set.h"
#include "platform/quic/recv_stream_buffer.h"
#include "platform/quic/rtt_estimator.h"
#include "platform/quic/send_stream_buffer.h"
#include "platform/quic/sent_packets.h"
#include "platform/quic/time.h"
#include "platform/quic/transport_parameters.h"

namespace platform::quic {

// Address discovery: whether a connection wants the peer to tell it the address it sees us at
// (ReceiveOnly), tells the peer (Send), or neither.
enum class AddressDiscoveryRole : std::uint8_t { None, ReceiveOnly, Send };

struct ConnectionConfig {
  Duration idle_timeout = std::chrono::seconds(30);
  // A server connection whose handshake has not completed this long after the client's first Initial
  // is dropped without a word. Ten seconds: a client on a slow path sends its Initial about three
  // times by then (probe timeouts of 1, 2 and 4 s from the 333 ms initial RTT), while an attempt
  // that goes nowhere holds its state a third of the idle timeout.
  Duration handshake_timeout = std::chrono::seconds(10);
  std::optional<Duration> keep_alive;  // none: no keep-alive
  Duration initial_rtt = std::chrono::milliseconds(333);
  std::uint64_t initial_window = 12000;
  std::uint64_t max_datagram_size = 1200;
  std::uint64_t stream_receive_window = 1250000;
  std::uint64_t connection_receive_window = kMaxVarint;
  std::uint64_t max_concurrent_bidi_streams = 100;
  std::uint64_t max_concurrent_uni_streams = 100;
  std::uint64_t crypto_buffer = 16384;
  std::uint64_t max_datagram_frame_size = 0;  // announced; 0: DATAGRAM frames are refused
  std::uint64_t datagram_receive_buffer = 1250000;
  std::uint64_t datagram_send_buffer = 1048576;
  std::uint64_t active_connection_id_limit = 4;
  // Multipath: how many paths may be open at once (announced as initial_max_path_id = n - 1); 0 turns
  // multipath off. Path ids are never reused: each discarded path lets the peer use one more id.
  std::uint32_t max_concurrent_paths = 0;
  // What every new path starts with (none: only the connection's idle timeout and keep-alive).
  std::optional<Duration> path_idle_timeout;
  std::optional<Duration> path_keep_alive;
  AddressDiscoveryRole address_discovery = AddressDiscoveryRole::None;
  bool ecn = true;  // mark packets ECT(0) while the path proves to carry the marks
  // NAT traversal: how many candidates we keep each way and how many probes a round may ask of us
  // (announced to the peer); 0 turns the extension off. Rounds open paths, so they need multipath.
  std::uint64_t nat_traversal_limit = 0;
  // Path MTU discovery: every path starts at max_datagram_size (also the smallest size) and probes
  // for up to mtu_upper_bound.
  bool mtu_discovery = true;
  std::uint64_t mtu_upper_bound = 1452;
  Duration mtu_interval = std::chrono::seconds(600);
  Duration mtu_black_hole_cooldown = std::chrono::seconds(60);
  std::uint64_t mtu_minimum_change = 20;

  friend bool operator==(const ConnectionConfig&, const ConnectionConfig&) = default;
};

// Why a connection ended, as the application sees it.
struct CloseReason {
  // VersionMismatch: a client's server answered only with a Version Negotiation that lacks our version.
  enum class Kind : std::uint8_t {
    ApplicationClosed,
    TransportClosed,
    LocallyClosed,
    TimedOut,
    TransportError,
    Reset,
    VersionMismatch
  };
  Kind kind = Kind::LocallyClosed;
  std::uint64_t code = 0;
  std::uint64_t frame_type = 0;
  std::string reason;
};

// Why `send_datagram` refused a datagram.
enum class DatagramError : std::uint8_t {
  NotSupported,  // the peer announced no DATAGRAM support (or its transport parameters are not in yet)
  TooLarge,      // larger than `max_datagram_payload`
  Closed,        // the connection is closing or closed
};

enum class ConnectionState : std::uint8_t { Handshaking, Established, Closing, Draining, Closed };

// How the server's endpoint validated a client's address before it created the connection.
struct ClientValidation {
  bool address_validated = false;  // by a token: no amplification limit from the start
  // After a Retry: the id the Retry chose (now the client's destination id) and the destination id
  // of the client's very first Initial; the handshake confirms both to the client.
  std::optional<ConnectionId> retry_scid;
  std::optional<ConnectionId> original_dcid;
};

class Connection {
 public:
  // A client connection. `local_cid` is the id the peer will send to (8 bytes, routed by the endpoint);
  // `initial_dcid` the random id of the first Initial (at least 8 bytes).
  // `token`: an address-validation token the server handed out earlier (NEW_TOKEN), sent in every
  // Initial; a Retry replaces it.
  static std::unique_ptr<Connection> client(const ConnectionConfig& config, const crypto::TlsClientConfig& tls,
                                            std::string_view server_name, const ConnectionId& local_cid,
                                            const ConnectionId& initial_dcid, Instant now, PeerAddress remote = {},
                                            Bytes token = {});
  // A server connection for a client Initial that carried `client_dcid` (original destination id)
  // and `client_scid`. `reset_token` (announced to the client) is the stateless reset token of
  // `local_cid`.
  static std::unique_ptr<Connection> server(const ConnectionConfig& config, const crypto::TlsServerConfig& tls,
                                            const ConnectionId& local_cid, const ConnectionId& client_dcid,
                                            const ConnectionId& client_scid, Instant now,
                                            std::optional<StatelessResetToken> reset_token = std::nullopt,
                                            PeerAddress remote = {}, const ClientValidation& validation = {});
  ~Connection();

  // Processes one datagram (one or more coalesced packets). Packets that cannot be decrypted are
  // dropped; a protocol violation starts closing with the matching transport error.
  // `from` is the datagram's source; without it the datagram counts as coming from path 0's peer.
  // `ecn`: the codepoint the datagram arrived with (reported back to the peer in ACKs); `local_ip`:
  // the local address it was sent to, when the socket tells (see Path::known_network).
  void receive(const PeerAddress& from, std::span<std::uint8_t> datagram, Instant now, Ecn ecn = Ecn::NotEct,
               std::optional<IpAddress> local_ip = std::nullopt);
  void receive(std::span<std::uint8_t> datagram, Instant now, Ecn ecn = Ecn::NotEct);
  // The same when the owner already parsed the datagram's first header with this connection's id
  // length (`parse_packet_header(datagram, local id length)`); it is not parsed again.
  // `ahead`: the datagram's packet opened ahead on another thread, if it was (see open_ahead).
  void receive(const PeerAddress& from, std::span<std::uint8_t> datagram, const struct PacketHeader* first_header,
               Instant now, Ecn ecn, std::optional<IpAddress> local_ip = std::nullopt,
               const OpenedAhead* ahead = nullptr);
  // The keys another thread may open this connection's next datagrams to `dcid` with ahead of
  // `receive`; nullopt unless it is established and the id names a path that receives.
  std::optional<OpenAheadKeys> open_ahead_keys(const ConnectionId& dcid);
  // The next datagram to send with its destination, or nullopt when nothing may go now.
  std::optional<Transmit> poll_transmit_to(Instant now);
  // The same, appended to `out` (whose earlier bytes stay as they are): an owner that gathers
  // datagrams for one segmented send builds them in place. `out` is unchanged when nothing goes.
  std::optional<TransmitTo> poll_transmit_into(Instant now, Bytes& out);
  // Like poll_transmit_into, then, while the datagram filled its path's size and there is more to
  // send on that path, further datagrams for the same destination: at most `max_datagrams` in all,
  // together at most `max_bytes` (a segmented send's bounds). Only data packets follow the first;
  // path responses, challenges and MTU probes wait for the next call. `run` says what was appended.
  // With `deferred`, 1-RTT packets are left unsealed, each with its DeferredSeal appended there
  // (offsets into `out`): the caller seals them, on any thread, before the datagrams go out.
  std::optional<TransmitTo> poll_transmit_run(Instant now, Bytes& out, std::size_t max_datagrams,
                                              std::size_t max_bytes, TransmitRun& run,
                                              std::vector<DeferredSeal>* deferred = nullptr);
  // The same without the destination (for owners with a single peer address).
  std::optional<Bytes> poll_transmit(Instant now);
  // A spent datagram buffer (one this connection or another returned) for the next datagram to
  // reuse, so a steady sender allocates none per datagram. At most one is kept.
  void recycle(Bytes buffer) {
    if (spare_datagram_.capacity() < buffer.capacity()) spare_datagram_ = std::move(buffer);
  }
  std::optional<Instant> next_deadline() const;
  void on_timeout(Instant now);

  ConnectionState state() const noexcept { return state_; }
  bool is_established() const noexcept { return state_ == ConnectionState::Established; }
  const std::optional<CloseReason>& close_reason() const noexcept { return close_reason_; }
  // Whether a datagram with our CONNECTION_CLOSE was built (the peer can learn of the close), or
  // there is none to send: the peer closed first or the connection ended without one.
  bool close_sent() const noexcept {
    return close_sent_ || state_ == ConnectionState::Draining || state_ == ConnectionState::Closed;
  }
  Side side() const noexcept { return side_; }
  std::optional<std::string> alpn() const;
  crypto::PeerIdentity peer_identity() const;
  // Path 0's estimates.
  const RttEstimator& rtt() const noexcept { return paths_.at(0)->rtt(); }
  const CongestionController& congestion() const noexcept { return paths_.at(0)->congestion(); }

  // The path with this id, or null when there is none (never opened, or discarded).
  const Path* path(PathId id) const;
  // Our local address changed (a client moving networks): path 0 continues from `local_ip` with a
  // fresh connection id of the peer, is validated anew and restarts its RTT and congestion state.
  // False when that is not possible: not a client, the handshake is not confirmed, the peer
  // disabled migration, or the peer gave us no spare connection id.
  bool migrate(std::optional<IpAddress> local_ip, Instant now);

  // --- Multipath (both sides announced initial_max_path_id). Path 0 is the handshake's path.
  bool multipath() const;
  // Opens a path to `network` (a client only) and starts validating it; the path carries traffic
  // once the peer answered (an Established event), or is abandoned with ValidationFailed. An open
  // path to the same network path is returned instead of a new one. Errors: see OpenPathError.
  tl::expected<PathId, OpenPathError> open_path(const NetworkPath& network, PathStatus status, Instant now);
  // Abandons a path (PATH_ABANDON to the peer); its state stays three probe timeouts for late
  // packets, then it is discarded. Errors: NotNegotiated, AlreadyClosed, LastOpenPath.
  tl::expected<void, ClosePathError> close_path(PathId id, Instant now);
  // Our preference for how the peer uses the path (PATH_STATUS_AVAILABLE/BACKUP); data goes on
  // paths neither side marked Backup while there are any. Returns the previous status.
  tl::expected<PathStatus, PathError> set_path_status(PathId id, PathStatus status);
  // A path that receives nothing for this long is abandoned (TimedOut); none: only the connection's
  // idle timeout applies. Returns the previous value.
  tl::expected<std::optional<Duration>, PathError> set_path_max_idle_timeout(PathId id,
                                                                             std::optional<Duration> timeout);
  tl::expected<void, PathError> ping_path(PathId id);
  // Statistics of a path, also while abandoned; none once discarded (the Discarded event has them).
  std::optional<PathStats> path_stats(PathId id) const;
  // Statistics of every path not discarded yet (what a closed connection reports per path).
  std::vector<std::pair<PathId, PathStats>> all_path_stats() const;
  // The paths not abandoned, ascending.
  std::vector<PathId> open_paths() const;
  // After a change of the local network: every open path for which `may_stay` says no (asked with
  // its known network path, local IP included) is abandoned (UnusableAfterNetworkChange), and a
  // client first opens a fresh path to the same remote, its local address left to the socket.
  // Without multipath path 0 cannot be abandoned; it is probed with a PING instead.
  void handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay, Instant now);
  std::optional<PathEvent> poll_path_event();
  // Whether poll_path_event would give an event now.
  bool has_path_event() const noexcept { return events_missed_ > 0 || !events_.empty(); }
  // The address the peer last reported seeing us at on `path` (address discovery, ReceiveOnly role);
  // each new report is also an ObservedAddr event.
  std::optional<PeerAddress> observed_address(PathId path = 0) const;
  // This connection's own address-discovery role (its configuration, which may differ from the
  // endpoint's).
  AddressDiscoveryRole address_discovery_role() const noexcept { return config_.address_discovery; }

  // --- NAT traversal (both sides offered it). Candidates added here are advertised to the peer;
  // the peer's arrive as notices. Errors of all of these: NotNegotiated, ConnectionClosed;
  // add_local_candidate also TooManyAddresses.
  bool nat_traversal() const;
  tl::expected<std::vector<PeerAddress>, NatTraversalFailure> local_candidates() const;
  tl::expected<void, NatTraversalFailure> add_local_candidate(const PeerAddress& address);
  tl::expected<void, NatTraversalFailure> remove_local_candidate(const PeerAddress& address);
  tl::expected<std::vector<PeerAddress>, NatTraversalFailure> remote_candidates() const;
  std::optional<CandidateNotice> poll_candidate_notice();
  bool has_candidate_notice() const noexcept { return nat_.has_notice(); }
  // A client's reach-out round: pairs each remote candidate (up to the peer's limit) with a local one
  // of the same family, asks the peer to probe our candidate (PUNCH_ME_NOW, which also ends the
  // peer's earlier rounds) and opens a Backup path to theirs; paths that validate come as
  // Established events. Returns the remote addresses probed. Errors: NotAllowedForThisSide,
  // NotNegotiated, NotEnoughAddresses, FailedToEstablishPaths (with the path error), ConnectionClosed.
  tl::expected<std::vector<PeerAddress>, NatTraversalFailure> initiate_nat_traversal(Instant now);
  static constexpr std::size_t kPathEventCapacity = 64;
  // Connection ids for paths other than 0 (PATH_NEW_CONNECTION_ID), wanted as for path 0 above.
  std::vector<std::pair<PathId, std::size_t>> path_connection_ids_wanted() const;
  void issue_path_connection_id(PathId path, const ConnectionId& cid, const StatelessResetToken& reset_token);

  // Starts a 1-RTT key update: later packets go out under the next keys with the other key phase.
  // Refused (false) before the handshake is confirmed, while a peer's update is not yet answered by
  // an acknowledgement under the new keys, and until a packet sent under the current keys has been
  // acknowledged.
  bool initiate_key_update();
  // The key phase bit of packets we send now, and how often our send keys have advanced.
  bool key_phase() const noexcept { return key_phase_; }
  std::uint64_t key_updates() const noexcept { return key_updates_; }

  // Closes with an application error code; the peer sees CONNECTION_CLOSE (0x1d).
  void close(std::uint64_t code, std::string reason, Instant now);

  // Streams. Ids follow QUIC's numbering (low bits: initiator and direction).
  // nullopt when the peer's stream limit does not allow another stream yet.
  std::optional<std::uint64_t> open_stream(bool bidi);
  // The next stream the peer opened, if any.
  std::optional<std::uint64_t> accept_stream(bool bidi);
  // Queues data (buffered without limit here: the caller bounds what it writes by `send_buffered`).
  bool write(std::uint64_t stream, ByteSpan data);
  // Queues `data`, which lies within `*buffer`, without copying it (see SendStreamBuffer::write_shared).
  bool write_shared(std::uint64_t stream, SharedBytes buffer, ByteSpan data);
  bool finish(std::uint64_t stream);
  std::uint64_t send_buffered(std::uint64_t stream) const;
  // What the application wrote on all its streams that the peer has not acknowledged yet (streams it
  // reset or the peer stopped count no more): what a send window across the connection bounds.
  std::uint64_t send_unacked() const;
  // What the application wrote on those streams that never went out yet.
  std::uint64_t send_unsent() const;
  // Moves on whenever send_unacked or send_unsent may have dropped or a stream's sending half ended
  // (data acknowledged, new data sent, a stream reset or stopped): a writer blocked on either needs
  // to look again only once it moved (or the connection closed).
  std::uint64_t send_progress() const noexcept { return send_progress_; }
  // What was received and waits for the application: stream bytes not read and DATAGRAM payloads
  // not taken (what the endpoint's receive budget counts).
  std::uint64_t received_unread() const;
  // Reads up to `max` bytes; returns how many were appended to `out`.
  std::size_t read(std::uint64_t stream, Bytes& out, std::size_t max);
  // Takes up to `out.size()` bytes for `out`: copied now, or moved into `pieces` whole for the caller
  // to copy (RecvStreamBuffer::read_into_deferred); returns how many.
  std::size_t read_into_deferred(std::uint64_t stream, std::span<std::uint8_t> out,
                                 std::vector<RecvStreamBuffer::Piece>& pieces);
  // Hands the chunks of copied pieces back to the stream for reuse; `pieces` ends empty.
  void give_back(std::uint64_t stream, std::vector<RecvStreamBuffer::Piece>& pieces);
  // Every byte up to the FIN has been read.
  bool read_finished(std::uint64_t stream) const;
  // Bytes wait at the stream's read offset (a read now takes some).
  bool stream_readable(std::uint64_t stream) const;
  // At least `n` bytes wait at the stream's read offset, or all that remain up to its FIN. `n` counts
  // as at most half the smaller receive window: more could wait for credit only a read would give.
  bool stream_readable_at_least(std::uint64_t stream, std::size_t n) const;
  // A stream the peer opened waits for accept_stream.
  bool has_incoming_stream(bool bidi) const noexcept { return !incoming_[bidi ? 0 : 1].empty(); }
  // Some stream, either side's, still has a record here (open, or finished but not yet released and
  // acknowledged): a transfer or a request is under way.
  bool has_streams() const noexcept { return !streams_.empty(); }
  // Frames wait to go out that belong to no stream (flow-control credit after a read, stream
  // limits, ...): whoever drives the connection should poll it soon.
  bool control_pending() const noexcept { return !control_.empty(); }
  bool all_acked(std::uint64_t stream) const;
  // Abandons our sending half: RESET_STREAM with `code` (its final size is what was sent), and none
  // of the stream's data goes out again. False for an unknown stream or one without a sending half.
  bool reset_stream(std::uint64_t stream, std::uint64_t code);
  // Asks the peer to stop sending (STOP_SENDING with `code`); data arriving later is discarded.
  // False for an unknown stream or one without a receiving half.
  bool stop_sending(std::uint64_t stream, std::uint64_t code);
  // The code of the peer's STOP_SENDING for our sending half, if one came.
  std::optional<std::uint64_t> stream_stopped(std::uint64_t stream) const;
  // The code of the peer's RESET_STREAM for our receiving half, if one came.
  std::optional<std::uint64_t> stream_reset(std::uint64_t stream) const;
  // The application is done with the sending (or the receiving) half of `stream`: nothing will ask
  // about that half again (the driver's stream handles call these when dropped). The stream's record
  // is dropped once each half it has is released and finished as far as the peer is concerned:
  // sending, all data and the FIN acknowledged or our RESET_STREAM acknowledged; receiving, the
  // final size known (a FIN or the peer's reset; unread data is discarded). A long-lived connection
  // thus keeps no record of finished streams. After that the id answers like an unknown stream, and
  // late frames for it are ignored; a peer's stream that was not read to its end then makes room for
  // another one (MAX_STREAMS). Unknown ids are ignored.
  void release_send(std::uint64_t stream);
  void release_recv(std::uint64_t stream);

  // Refuses the connection with a transport error code (CONNECTION_CLOSE 0x1c), e.g. CONNECTION_REFUSED.
  void close_transport(TransportErrorCode code, std::string reason, Instant now);
  // Drops the connection at once without telling the peer (an ignored connection attempt).
  void abandon();

  // Unreliable datagrams (DATAGRAM frames). The largest payload that fits both the peer's announced
  // maximum frame size and one packet; nullopt when the peer accepts none (or is not known yet).
  std::optional<std::size_t> max_datagram_payload() const;
  // Queues a datagram for sending; once the send buffer is full the oldest queued ones are dropped.
  tl::expected<void, DatagramError> send_datagram(Bytes data);
  // The oldest datagram received and not yet taken; received ones beyond the receive buffer drop
  // the oldest.
  std::optional<Bytes> recv_datagram();
  std::uint64_t datagrams_dropped() const noexcept { return datagram_tx_.dropped() + datagram_rx_.dropped(); }

  // Address validation. Whether the peer's address is validated (a server is bound by three times
  // what it received until it is); whether this client followed a Retry.
  bool address_validated() const { return primary().validated(); }
  bool retried() const noexcept { return retry_scid_.has_value(); }
  // Server: queues a NEW_TOKEN frame with `token` (made by the endpoint) for the client's next
  // connection. Ignored unless established.
  void send_new_token(Bytes token);
  // Client: the tokens the server handed out, taken once (for the endpoint's token store). At most
  // kMaxHeldTokens are kept; later ones replace the oldest.
  static constexpr std::size_t kMaxHeldTokens = 4;
  std::vector<Bytes> take_new_tokens() { return std::exchange(new_tokens_, {}); }

  // Whether `token` is a stateless reset token the peer gave us (the endpoint asks before it treats
  // an unroutable datagram as a stranger's).
  bool is_peer_reset_token(const StatelessResetToken& token) const { return remote_cids_.is_reset_token(token); }
  // The reset tokens the peer gave us, and a count that grows whenever they may have changed (the
  // endpoint keeps a table of them to match unroutable datagrams without asking every connection).
  std::vector<StatelessResetToken> peer_reset_tokens() const { return remote_cids_.reset_tokens(); }
  std::uint64_t peer_reset_token_changes() const noexcept { return remote_cids_.reset_token_changes(); }

  // The connection ids this connection answers to (for the endpoint's routing table).
  std::vector<ConnectionId> local_ids() const { return local_cids_.all(); }
  // Connection ids beyond the handshake's: once established, the connection wants as many ids as the
  // peer's active_connection_id_limit allows (at most kMaxIssuedIds in all). The owner draws each id
  // with its reset token and hands it to `issue_connection_id`, which announces it in a
  // NEW_CONNECTION_ID frame; ids the peer retired are handed back once by `take_retired_ids` so
  // the owner stops routing them (and issues replacements).
  static constexpr std::size_t kMaxIssuedIds = 8;
  std::size_t connection_ids_wanted() const;
  void issue_connection_id(const ConnectionId& cid, const StatelessResetToken& reset_token);
  std::vector<ConnectionId> take_retired_ids() { return std::exchange(retired_local_, {}); }

 private:
  struct Space;
  struct Stream;
  Connection(Side side, const ConnectionConfig& config, const ConnectionId& local_cid, Instant now,
             PeerAddress remote);

  friend struct ConnectionTestAccess;  // lets tests make a connection misbehave

  void receive_packet(std::span<std::uint8_t> packet, const struct PacketHeader& header, Instant now);
  void on_retry(std::span<const std::uint8_t> packet, const struct PacketHeader& header);
  void on_version_negotiation(const struct PacketHeader& header);
  tl::expected<void, TransportError> process_frames(std::size_t space, std::span<std::uint8_t> payload,
                                                    PacketType type, const ConnectionId& dcid, bool& ack_eliciting,
                                                    Instant now);
  tl::expected<void, TransportError> on_ack(std::size_t space, PathId path, const AckFrame& ack, Instant now);
  tl::expected<void, TransportError> on_crypto(std::size_t space, const CryptoFrame& f);
  tl::expected<void, TransportError> on_stream(const StreamFrame& f);
  tl::expected<void, TransportError> drive_tls();
  tl::expected<void, TransportError> apply_peer_parameters(ByteSpan bytes);
  Stream* stream_for_peer_frame(std::uint64_t id, bool sending_side, tl::expected<void, TransportError>& err);
  void count_closed_peer_stream(std::uint64_t stream, Stream& st);
  // After the application read `n` bytes of `stream`: credit to announce, a finished peer stream counted.
  void on_stream_read(std::uint64_t stream, Stream& st, std::size_t n);
  // Drops the stream's record when both halves are released and finished (see release_send).
  void reap_stream_if_done(std::uint64_t stream);
  // A control frame we sent was acknowledged.
  void on_control_acked(const Bytes& encoded);
  void on_lost(std::size_t space, PathId path, std::vector<SentPacket>& lost, Instant now);
  // Path handling (path_events.cpp keeps it out of the packet code).
  Path& primary() { return *paths_.at(0); }
  const Path& primary() const { return *paths_.at(0); }
  Path::Limits path_limits() const;
  void on_path_packet(Path& path, const ConnectionId& dcid, bool largest, bool non_probing, Instant now);
  void on_path_challenge(const ChallengeData& data);
  void on_path_response(const ChallengeData& data, Instant now);
  // A path MTU probe for the path, when one is due and the congestion window has room for it.
  std::optional<Bytes> poll_mtu_probe(Instant now, PathId path_id);
  // Appends one datagram to `out`; false (and `out` unchanged) when nothing may go.
  bool poll_packets(Instant now, PathId path, bool data_path, Bytes& out);
  // poll_transmit_into, telling in `packets_path` the path (and whether it was chosen for data) when
  // poll_packets built the datagram.
  std::optional<TransmitTo> poll_transmit_next(Instant now, Bytes& out,
                                               std::optional<std::pair<PathId, bool>>& packets_path);
  // The most a datagram on `path` may hold now (what poll_packets builds up to).
  std::uint64_t datagram_limit(const Path& path) const;
  // A 1-RTT packet carrying only `frame` (PATH_CHALLENGE or PATH_RESPONSE), padded towards 1200 bytes
  // as far as `budget` allows.
  std::optional<Bytes> build_probe(PathId path, const Frame& frame, const ConnectionId& dcid, std::uint64_t budget,
                                   Instant now);
  Duration validation_probe_interval() const;
  Duration validation_timeout() const;
  void on_path_timers(Instant now);
  std::optional<Instant> path_deadline() const;
  std::optional<Transmit> poll_path_response(Instant now);
  Space& app_space(PathId path);
  Space* find_app_space(PathId path);
  const Space* find_app_space(PathId path) const;
  // A packet arrived for a path other than 0: true when it may be processed (a server opens the path
  // on its first packet).
  bool open_path_space(PathId path, Instant now);
  tl::expected<void, TransportError> on_multipath_frame(const ParsedFrame& frame, const ConnectionId& dcid,
                                                        Instant now);
  void abandon_path(Path& path, PathAbandonReason reason, std::uint64_t code, Instant now);
  void discard_path(PathId path, Instant now);
  // A path id is done with (discarded, or abandoned by the peer before we saw it used): the first
  // time, our connection ids for it go and the peer may use one more id. False when it was already.
  bool retire_path_id(PathId id);
  void push_event(PathEvent event);
  bool sends_observations() const;
  bool observation_due(const Path& path) const;
  tl::expected<void, TransportError> on_observed_address(const ObservedAddressFrame& f, std::uint64_t type);
  tl::expected<void, TransportError> on_nat_frame(const Frame& f, std::uint64_t type);
  std::optional<NatTraversalFailure> nat_unusable() const;
  // Paths that may send, best first: those neither side marked Backup, by smoothed RTT, then the rest.
  // Fills `out` (reused from poll to poll: no allocation once it has room).
  void send_order(std::vector<PathId>& out) const;
  bool preferred(const Path& path) const;
  std::size_t open_path_count() const;
  tl::expected<PathId, OpenPathError> open_path_except(const NetworkPath& network, PathStatus status, Instant now,
                                                       std::optional<PathId> except);
  // Stream bytes acknowledged end to end, not yet passed on to the stream (see on_acked_items).
  struct StreamAckRun {
    std::uint64_t stream_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool fin = false;
  };
  // What an acknowledged packet carried; its stream bytes extend `run` where they continue it.
  void on_acked_items(std::size_t space, const SentPacket& p, StreamAckRun& run);
  // Passes `run` on to its stream and empties it.
  void on_stream_acked(StreamAckRun& run);
  void discard_space(std::size_t space);
  void fail(TransportError err, Instant now);
  void enter_closed(CloseReason reason);
  // The probe timeout of `space` on `path` (Initial and Handshake: path 0); without a path, the
  // largest among the paths for the application space. `ack_held_back`: whether the peer may be
  // holding its ACK back (its max_ack_delay is then part of the timeout once the handshake is confirmed).
  Duration pto_duration(std::size_t space, PathId path, bool ack_held_back = true) const;
  Duration pto_duration(std::size_t space) const;
  struct RecoveryTimer {
    Instant at;
    bool pto;           // a probe timeout, else the loss-detection timer
    std::size_t space;
    PathId path;
  };
  std::optional<RecoveryTimer> loss_or_pto_deadline() const;
  // `data_path`: the scheduler chose this path for data; ACKs and probes go on any path.
  bool space_wants_to_send(std::size_t space, PathId path, Instant now, bool data_path) const;
  // Whether some stream has data it may send now (new within credit, a retransmission, a FIN).
  bool stream_data_sendable() const;
  // Whether some stream wants a packet (data within its credit, a retransmission, a bare FIN),
  // whether or not the connection's credit lets new data go: a packet then says it is blocked.
  bool stream_wants_to_send() const;
  std::size_t build_packet(Bytes& out, std::size_t space, PathId path, std::size_t budget, bool pad, bool data_allowed,
                           Instant now);
  // Appends the ACK (single path) or PATH_ACK frames owed, within `room` bytes.
  void write_acks(WireWriter& w, SentPacket& record, std::size_t room, Instant now);
  bool is_local(std::uint64_t stream_id) const;
  // `opened`: the packet's plaintext as opened ahead under the current read keys, taken instead of
  // opening it again.
  std::optional<std::span<std::uint8_t>> open_one_rtt(std::span<std::uint8_t> packet, const PacketHeader& h,
                                                      const UnprotectedHeader& u, std::uint64_t pn, Instant now,
                                                      const OpenedAhead* opened);
  void rotate_send_keys();
  // For tests only (through ConnectionTestAccess): the current 1-RTT send keys, and replacing them.
  const crypto::PacketProtector& app_send_keys() const;
  void replace_app_send_keys(crypto::PacketProtector keys, bool phase);

  Side side_;
  ConnectionConfig config_;
  ConnectionState state_ = ConnectionState::Handshaking;
  std::optional<CloseReason> close_reason_;
  std::optional<crypto::TlsSession> tls_;
  std::unique_ptr<Space> spaces_[3];
  ConnectionId local_cid_;
  ConnectionId original_dcid_;
  ConnectionId peer_first_scid_;
  LocalConnectionIds local_cids_;
  RemoteConnectionIds remote_cids_;
  bool peer_cid_known_ = false;
  TransportParameters local_params_;
  std::optional<TransportParameters> peer_params_;
  std::map<PathId, std::unique_ptr<Path>> paths_;
  std::vector<PathId> send_order_;  // scratch of poll_transmit_to
  // Item lists of acknowledged packets, empty, reused by the records of packets sent later (a
  // steady sender then allocates none per packet).
  // What path_connection_ids_wanted last found nothing wanted for.
  struct PathIdsInputs {
    std::uint64_t id_changes;
    PathId local_max, peer_max, highest;
    std::uint64_t id_limit;
    std::size_t path_count;
    std::uint64_t paths_digest;  // of the path ids with their states
    friend bool operator==(const PathIdsInputs&, const PathIdsInputs&) = default;
  };
  mutable std::optional<PathIdsInputs> nothing_wanted_for_;
  // Item lists of acknowledged packets kept for later records: an ACK can free hundreds at once
  // while a full window is in flight, and every list given away is an allocation later.
  static constexpr std::size_t kSpareItemLists = 1024;
  std::vector<std::vector<SentItem>> spare_items_;
  // Responses owed to challenges, with the address each challenge came from.
  struct PendingResponse {
    PathId path;
    PeerAddress to;
    ChallengeData data;
    std::optional<std::uint64_t> allowance;  // towards another address than the path's: what we may send
  };
  std::deque<PendingResponse> responses_;
  Ecn current_ecn_ = Ecn::NotEct;   // of the datagram being processed
  Ecn datagram_ecn_ = Ecn::NotEct;  // of the datagram being built
  Bytes spare_datagram_;            // see recycle()
  // Set for the duration of a poll_transmit_run that defers sealing (see there).
  std::vector<DeferredSeal>* deferred_seals_ = nullptr;
  PeerAddress current_from_;      // source of the datagram being processed
  std::optional<IpAddress> current_local_;  // the local address it arrived at, if known
  PathId current_path_ = 0;       // path of the packet being processed
  // Multipath: packet number spaces of paths other than 0 (path 0's is spaces_[kApp]).
  std::map<PathId, std::unique_ptr<Space>> path_spaces_;
  std::uint32_t local_max_path_id_ = 0;  // the highest path id the peer may use
  std::uint32_t peer_max_path_id_ = 0;   // the highest path id the peer lets us use
  PathId next_path_id_ = 1;              // a client's next path id
  PathId highest_path_id_ = 0;           // ids up to here were used (or skipped) once
  RangeSet retired_path_ids_;             // ids done with, for which the limit was raised
  std::deque<PathEvent> events_;
  std::uint64_t events_missed_ = 0;
  std::uint64_t observed_sequence_ = 0;  // of the OBSERVED_ADDRESS frames we sent
  NatCandidates nat_;
  // A server's probes asked for by the client's latest round: a small packet to each address opens
  // our NAT towards it.
  std::deque<PeerAddress> punches_;
  std::uint64_t punch_round_ = 0;
  std::uint64_t punches_this_round_ = 0;
  // Punches go to addresses nobody validated: together they never exceed what the peer sent us.
  std::uint64_t punch_credit_ = 0;
  std::size_t current_size_ = 0;  // its size
  bool packet_non_probing_ = false;  // the packet in hand carries more than probing frames
  bool datagram_counted_ = false;    // the datagram in hand counted towards a path's allowance
  bool handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  std::uint64_t packets_processed_ = 0;  // packets that authenticated
  Instant created_;  // when the connection was made (a server's handshake timeout runs from here)
  Instant last_activity_;
  bool sent_since_receipt_ = false;  // an ack-eliciting packet went out since the last one arrived
  Instant last_ack_eliciting_sent_;
  Duration idle_timeout_;
  std::optional<Instant> closing_until_;
  bool close_frame_pending_ = false;
  bool close_sent_ = false;  // a datagram carried our CONNECTION_CLOSE
  std::optional<ConnectionCloseFrame> close_frame_;
  std::string close_frame_reason_;
  bool ping_pending_ = false;
  std::deque<Bytes> control_;  // encoded control frames for 1-RTT packets
  std::map<std::uint64_t, std::unique_ptr<Stream>> streams_;
  std::deque<std::uint64_t> incoming_[2];  // [bidi, uni] opened by the peer, not yet accepted
  std::uint64_t next_local_[2] = {0, 0};   // count of streams we opened per [bidi, uni]
  std::uint64_t peer_opened_[2] = {0, 0};  // highest count the peer opened
  std::uint64_t peer_max_streams_[2] = {0, 0};
  std::uint64_t local_max_streams_[2] = {0, 0};
  std::uint64_t peer_closed_[2] = {0, 0};
  // Key update. The current 1-RTT keys live in the application space; besides them we keep the
  // peer's next read keys and, for a while after an update, its previous ones.
  bool key_phase_ = false;      // of our send keys
  bool rx_phase_ = false;       // of the current read keys
  std::uint64_t key_updates_ = 0;
  std::optional<crypto::PacketProtector> rx_next_;
  std::optional<crypto::PacketProtector> rx_prev_;
  std::optional<Instant> rx_prev_until_;
  std::uint64_t rx_phase_first_pn_ = 0;                // lowest packet number read in the current phase
  std::optional<std::uint64_t> tx_phase_first_pn_;     // first packet number under the current send keys
  std::optional<std::uint64_t> peer_update_pn_;        // a peer's update we have not acknowledged yet
  PathId peer_update_path_ = 0;                        // the path whose space that number belongs to
  const OpenedAhead* ahead_ = nullptr;  // the datagram in hand's packet, opened ahead
  bool packet_under_older_keys_ = false;               // the packet in hand used keys older than our send keys
  std::uint64_t send_progress_ = 0;  // see send_progress()
  SendCredit conn_send_;
  ReceiveWindow conn_recv_;
  DatagramQueue datagram_tx_;
  DatagramQueue datagram_rx_;
  std::vector<ConnectionId> retired_local_;  // retired by the peer, not yet taken by the owner
  Bytes initial_token_;                      // client: sent in every Initial
  std::optional<ConnectionId> retry_scid_;   // client: the Retry it followed
  std::vector<Bytes> new_tokens_;            // client: NEW_TOKEN tokens not yet taken
};

}  // namespace platform::quic

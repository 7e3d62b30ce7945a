#pragma once
// A QUIC endpoint, sans-I/O: owns the connections that share one datagram socket and routes each
// received datagram to its connection by destination connection id — never by source address, since
// a client's path may be dialled to a mapped address while the replies arrive from the real one.
//
// Datagrams in (`receive` with their source), datagrams out (`poll_transmit` with their destination),
// one deadline (`next_deadline` / `on_timeout`). As a server it creates a connection for a client
// Initial of at least 1200 bytes that decrypts with the Initial keys of its destination id and
// begins a ClientHello; anything else that routes nowhere gets no state and no reply (junk from
// spoofed addresses costs one decryption). It answers long headers of unknown versions with version
// negotiation. A short-header packet for an id it does not know is answered with a stateless reset,
// always smaller than the packet that caused it (so two endpoints cannot loop). Each connection
// gets the further connection ids it wants from here, with reset tokens derived from the endpoint's
// reset key; ids its peer retired stop routing.
//
// Address validation: a server may answer a client's first Initial with a Retry (always, or once it
// holds `busy_connections` connections) and keeps no state until the client comes back with the
// token; a token it handed out on an earlier connection (NEW_TOKEN, sent once each connection is
// established) lets the client skip the Retry and the amplification limit. Tokens are sealed with a
// key drawn when the endpoint is made, so none survives a restart. A client keeps the tokens servers
// hand it in a token store (shareable between endpoints) and presents one on its next connection
// to the same server name.
//
// Scheduling costs O(1) or O(log n) in the number of connections n, per datagram and per call: a
// ready list holds the connections that may have something to send (polled round robin, one
// datagram each in turn), a heap orders their deadlines, and a table maps the peers' reset tokens
// to their connections. A connection becomes ready, and its deadline is looked at again, whenever
// it took input here or its owner asked for it with `connection` (to change it): an owner that keeps
// the pointer across polls and changes the connection through it later calls `connection` again.
//
// Not thread-safe; one owner drives it.

#include <array>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "platform/quic/address_token.h"
#include "platform/quic/connection.h"
#include "platform/quic/crypto/reset_key.h"
#include "platform/quic/crypto/token_store.h"
#include "platform/quic/peer_address.h"

namespace platform::quic {

struct EndpointTransmit {
  PeerAddress destination;
  Bytes contents;
  std::optional<IpAddress> src_ip;  // none: the socket chooses
  Ecn ecn = Ecn::NotEct;            // the codepoint to mark the datagram with
};

using ConnectionHandle = std::uint64_t;

struct AddressValidationConfig {
  enum class Retry : std::uint8_t { Never, Always, WhenBusy };
  Retry retry = Retry::WhenBusy;
  // WhenBusy: a client that has not proved its address gets a Retry while this many handshakes are
  // in progress, so a flood from spoofed addresses holds no state.
  std::size_t busy_handshakes = 8;
  Duration retry_token_lifetime = std::chrono::seconds(10);
  Duration new_token_lifetime = std::chrono::hours(24);
  bool send_new_tokens = true;
};

// What clients may make a server endpoint hold: an Initial that would pass one of these bounds is
// refused (CONNECTION_CLOSE with CONNECTION_REFUSED and the phrase kTooManyConnections, sent without
// keeping any state) and never reaches `accept`. Each connection may hold a send window and its fixed
// state, each handshake its CRYPTO data besides: the defaults keep the worst case well under 1 GiB.
//
// Slots that idle holders took are not lost for good: at `max_connections` a new attempt takes the
// slot of the established connection idle longest, one with no stream record at all (no request
// under way, no transfer running) and none for `evict_idle_after`; that connection is closed
// (CONNECTION_CLOSE NO_ERROR, "idle at the connection limit"). A connection with a stream is never
// evicted. Five seconds: a receiver opens its first request one round trip after its handshake and
// the next one as the last ends, while a holder that only answers our keep-alives (sent after 5 s of
// quiet) is idle by then. With no such connection the attempt is refused as before.
//
// No single source holds more than `max_connections_per_source` of the slots: an IPv4 address, or
// an IPv6 /64 (what one host can change its address within). Sixteen, a quarter of the slots: a
// flood needs at least four sources to fill them, while several receivers behind one NAT still
// fetch side by side. Sources for which `pooled_source` says yes stand for many peers (the mapped
// addresses behind which relayed traffic arrives): their address says nothing of who sent it, so
// they get no share; eviction by idleness covers them.
// The phrase of every such refusal: it tells a client's user that this peer is busy, not gone.
inline constexpr const char* kTooManyConnections = "too many connections";
struct IncomingLimits {
  std::size_t max_connections = 64;       // server connections, handshaking or established
  std::size_t max_handshakes = 16;        // server connections whose handshake is in progress
  std::size_t max_handshakes_per_ip = 4;  // of those, from one remote IP address
  std::size_t max_connections_per_source = 16;
  Duration evict_idle_after = std::chrono::seconds(5);
  std::function<bool(const IpAddress&)> pooled_source;  // none: every source is one peer
};

class Endpoint {
 public:
  // Fills its argument with random bytes (connection ids); tests pass a seeded one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // `reset_key` derives the stateless reset tokens of our connection ids; an endpoint that restarts
  // with the same key can reset its old connections' peers. None: a fresh key.
  explicit Endpoint(ConnectionConfig config, RandomSource random = {},
                    std::shared_ptr<const crypto::ResetKey> reset_key = nullptr);
  ~Endpoint();

  // Accept incoming connections with this configuration (none: the endpoint is a client only).
  void set_server_config(std::optional<crypto::TlsServerConfig> tls);

  void set_address_validation(AddressValidationConfig config) { validation_ = config; }
  void set_incoming_limits(IncomingLimits limits) { limits_ = limits; }
  // The receive budget: when what all connections together hold for the application (stream bytes
  // not read, DATAGRAM payloads not taken) passes `budget`, the connection holding the most is closed
  // with INTERNAL_ERROR, reason "receive budget exceeded". Its owner calls this after taking
  // datagrams in (once per batch: the counting walks the streams of the connections that changed);
  // returns what it closed, for the log.
  struct ReceiveBudgetBreach {
    ConnectionHandle handle;
    std::uint64_t held;   // by that connection
    std::uint64_t total;  // by all, before it closed
  };
  std::optional<ReceiveBudgetBreach> enforce_receive_budget(std::uint64_t budget, Instant now);
  // What all connections hold for the application, as last counted.
  std::uint64_t received_unread() { refresh_touched(); return received_unread_; }
  // Server connections handshaking or established, and those of them whose handshake is in progress.
  std::size_t server_connection_count() const noexcept { return server_connections_; }
  std::size_t handshakes_in_progress();
  // The store client connections take tokens from and put new ones into (by default the endpoint's own).
  void set_token_store(std::shared_ptr<crypto::TokenStore> store) { token_store_ = std::move(store); }
  // The key that seals and opens this server's Retry and NEW_TOKEN tokens (by default one drawn at
  // construction). Tokens made under an earlier key no longer open: set it before serving.
  void set_token_key(std::shared_ptr<const crypto::TokenKey> key) { tokens_ = AddressTokens(std::move(key)); }

  // Starts a client connection to `remote` with `config` (null: the endpoint's transport settings;
  // read during the call only). The handle stays valid until the connection is closed and reaped
  // by `on_timeout`/`receive`.
  ConnectionHandle connect(const crypto::TlsClientConfig& tls, std::string_view server_name, PeerAddress remote,
                           Instant now, const ConnectionConfig* config = nullptr);

  // `ecn`: the codepoint the datagram arrived with; `local_ip`: the local address it was sent to,
  // when the socket tells. `batch_continues`: the caller hands over more datagrams of one receive
  // right after this one (the segments of a coalesced receive) and the last of them without it; a
  // connection's bookkeeping after its input (ids to issue or unroute, tokens, being marked to
  // poll) then runs once after its run of datagrams instead of after each.
  // `ahead`: the datagram's packet opened ahead on another thread, if it was (see open_ahead).
  void receive(PeerAddress from, std::span<std::uint8_t> datagram, Instant now, Ecn ecn = Ecn::NotEct,
               std::optional<IpAddress> local_ip = std::nullopt, bool batch_continues = false,
               const OpenedAhead* ahead = nullptr);
  // The keys to open datagrams like `datagram` with ahead of `receive`: nullopt unless it is a
  // short-header packet of an established connection of ours.
  std::optional<OpenAheadKeys> open_ahead_keys(std::span<std::uint8_t> datagram);
  std::optional<EndpointTransmit> poll_transmit(Instant now);
  // The same, appended to `out` (see Connection::poll_transmit_into).
  std::optional<TransmitTo> poll_transmit_into(Instant now, Bytes& out);
  // The same, with further datagrams of the same connection for one destination where they can
  // follow (see Connection::poll_transmit_run); `run` says what was appended.
  std::optional<TransmitTo> poll_transmit_run(Instant now, Bytes& out, std::size_t max_datagrams,
                                              std::size_t max_bytes, TransmitRun& run,
                                              std::vector<DeferredSeal>* deferred = nullptr);
  // Hands back the contents of a sent transmit for a later datagram to reuse (optional).
  void recycle(Bytes buffer) {
    if (spare_datagram_.capacity() < buffer.capacity()) spare_datagram_ = std::move(buffer);
  }
  std::optional<Instant> next_deadline();
  void on_timeout(Instant now);

  // The local network changed: each connection abandons the paths `may_stay` says no to, and a
  // client opens a fresh path to the same remote (Connection::handle_network_change).
  void handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay, Instant now);

  // The next connection a client opened to us, if any.
  std::optional<ConnectionHandle> accept();
  // With holding on, a new server connection sends nothing until `release` (its owner decides first
  // whether to accept, refuse or ignore the attempt). Off by default.
  void set_hold_incoming(bool hold) { hold_incoming_ = hold; }
  void release(ConnectionHandle h);
  // A held attempt whose client has not proved its address yet is dropped without a word and the
  // client is sent a Retry instead; its next Initial, with the token, starts a fresh attempt. False
  // (nothing changed) when the attempt is not held, is gone, or its address is already validated (a
  // client follows one Retry only).
  bool retry(ConnectionHandle h, Instant now);
  // Whether a server attempt's client proved its address (a Retry or an address token) before it began.
  bool address_validated(ConnectionHandle h) const;
  // Null once the connection was closed and reaped. The connection is polled again and its deadline
  // looked at again afterwards (see the top of this file); `peek` only looks.
  Connection* connection(ConnectionHandle h);
  const Connection* peek(ConnectionHandle h) const;
  // The address the connection sends to, until it is reaped.
  std::optional<PeerAddress> remote(ConnectionHandle h) const;
  std::size_t connection_count() const noexcept { return connections_.size(); }
  // Whether every connection that is closing has sent its CONNECTION_CLOSE (Connection::close_sent);
  // one still open counts as not sent.
  bool closes_sent() const;
  // The connections reaped since the last call, each with why it ended (its owner learns it here,
  // since `connection` no longer finds it).
  std::vector<std::pair<ConnectionHandle, CloseReason>> take_reaped();

 private:
  struct Entry {
    std::unique_ptr<Connection> connection;
    std::string server_name;     // client connections: where their tokens are filed
    bool token_sent = false;     // server connections: NEW_TOKEN queued
    bool held = false;           // sends nothing until released
    bool ids_routed = false;     // its ids are in the routing table
    // Server connections: the client's first Initial, to answer it with a Retry later.
    PeerAddress initial_from{};
    ConnectionId initial_dcid{};
    ConnectionId initial_scid{};
    bool address_validated = false;
    // Scheduling: `handle` is its key; in ready_ (may have something to send); in touched_ (its
    // state and deadline are to be looked at again); its place in heap_ and the deadline it has there.
    ConnectionHandle handle = 0;
    bool ready = false;
    bool touched = false;
    std::size_t heap_index = kNotInHeap;
    Instant deadline{};
    std::vector<ConnectionId> routed;               // its ids in routes_
    std::vector<StatelessResetToken> reset_tokens;  // its peer's tokens in reset_tokens_
    std::uint64_t reset_token_changes = 0;          // of the connection, when reset_tokens was taken
    bool server = false;       // a server connection counted in server_connections_ (until it closes)
    bool handshaking = false;  // counted in handshakes_ and handshakes_by_ip_
    // Server connections: the source key counted in connections_by_source_ (none: pooled), and the
    // last time its input found it with a stream, or when it was first seen established.
    std::optional<IpAddress> source;
    std::optional<Instant> active_at;
    std::uint64_t received_unread = 0;  // its share of received_unread_
  };
  static constexpr std::size_t kNotInHeap = static_cast<std::size_t>(-1);
  struct TokenHash {
    std::array<std::uint8_t, 16> key;  // keyed, so a peer cannot choose tokens that collide
    std::size_t operator()(const StatelessResetToken& t) const noexcept;
  };
  // A client Initial for no connection of ours: Retry, refuse, or create the connection.
  void accept_initial(PeerAddress from, const struct PacketHeader& header, std::span<std::uint8_t> datagram,
                      Instant now, Ecn ecn, std::optional<IpAddress> local_ip);
  // After the connection took input: its ids, and the tokens it hands out or received.
  void after_input(ConnectionHandle h, Instant now);
  // after_input for the connection whose run of datagrams was left waiting, if any.
  void flush_deferred_input(Instant now);
  ConnectionId new_cid();
  // Brings the routing table up to date with the connection's ids: unroutes the ones its peer
  // retired and issues the new ones it wants; and the reset-token table with its peer's tokens.
  void sync_ids(ConnectionHandle h);
  void route(Entry& e, const ConnectionId& id);
  void sync_reset_tokens(Entry& e);
  // The connection may have something to send and its deadline may have moved.
  void touch(Entry& e);
  void mark_touched(Entry& e);  // only the latter
  // Looks again at every touched connection: its deadline goes into the heap, a closed one is
  // queued for reaping.
  void refresh_touched();
  // Reaps the closed connections refresh_touched found.
  void reap_closed();
  void reap(ConnectionHandle h);
  void end_handshake(Entry& e);
  // The server connection no longer counts against the bounds (closing, or reaped).
  void stop_counting_server(Entry& e);
  // At the connection bound: closes the idle connection that may give up its slot, if any; whether
  // a slot is free now.
  bool evict_idlest(Instant now);
  // The deadline heap (a min-heap of entries by deadline; each entry knows its index).
  void heap_set(Entry& e, std::optional<Instant> at);
  void heap_remove(Entry& e);
  void heap_up(std::size_t i);
  void heap_down(std::size_t i);
  void heap_place(std::size_t i, Entry* e);

  ConnectionConfig config_;
  RandomSource random_;
  std::optional<crypto::TlsServerConfig> server_tls_;
  std::unordered_map<ConnectionHandle, Entry> connections_;  // nodes stay put: heap_ points into them
  std::unordered_map<ConnectionId, ConnectionHandle, ConnectionIdHash> routes_;
  std::unordered_multimap<StatelessResetToken, ConnectionHandle, TokenHash> reset_tokens_;
  std::deque<ConnectionHandle> ready_;      // may be stale: entries gone or no longer ready are skipped
  std::vector<ConnectionHandle> touched_;
  std::vector<ConnectionHandle> closed_;    // closed, to be reaped
  std::vector<Entry*> heap_;
  // The last id matched in routes_ (reset whenever routes_ changes).
  std::optional<std::pair<ConnectionId, ConnectionHandle>> last_route_;
  // The connection that took the datagrams of a batch so far and still owes its after_input.
  std::optional<ConnectionHandle> deferred_input_;
  std::deque<ConnectionHandle> incoming_;
  std::shared_ptr<const crypto::ResetKey> reset_key_;
  AddressValidationConfig validation_;
  IncomingLimits limits_;
  std::size_t server_connections_ = 0;
  std::uint64_t received_unread_ = 0;
  std::size_t handshakes_ = 0;
  std::unordered_map<IpAddress, std::size_t, TokenHash> handshakes_by_ip_;
  // Server connections counted in server_connections_: by source key, and all of them (at most
  // max_connections, so the eviction's walk stays short).
  std::unordered_map<IpAddress, std::size_t, TokenHash> connections_by_source_;
  std::vector<ConnectionHandle> servers_;
  AddressTokens tokens_;
  std::shared_ptr<crypto::TokenStore> token_store_;
  std::vector<std::pair<ConnectionHandle, CloseReason>> reaped_;
  Bytes spare_datagram_;  // see recycle(); the buffer poll_transmit builds the next datagram in
  Bytes initial_scratch_;  // where a new client's first Initial is opened before anything is made for it
  std::deque<EndpointTransmit> stateless_;  // version negotiation answers and stateless resets
  ConnectionHandle next_handle_ = 1;
  bool hold_incoming_ = false;
};

}  // namespace platform::quic

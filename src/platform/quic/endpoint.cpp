#include "platform/quic/endpoint.h"

#include <algorithm>
#include <limits>

#include <sodium.h>

#include "platform/quic/crypto/initial_protectors.h"
#include "platform/quic/frame.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/packet_protection.h"
#include "platform/quic/retry.h"

namespace platform::quic {
namespace {

constexpr std::size_t kCidLength = 8;
constexpr std::size_t kMinInitialDatagram = 1200;

TokenAddress token_address(const PeerAddress& p) { return TokenAddress{p.ip, p.port}; }

// Whether the first packet of `datagram` (a client Initial, as `header` says) opens with the Initial
// keys of its destination id and carries the start of a ClientHello: a CRYPTO frame at offset 0
// whose first byte is the ClientHello message type. Opened in `scratch`, since opening works in
// place and the connection that may follow opens the datagram itself.
bool starts_client_hello(std::span<const std::uint8_t> datagram, const PacketHeader& header, Bytes& scratch) {
  constexpr std::uint8_t kClientHello = 1;
  scratch.assign(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(header.packet_size));
  auto keys = crypto::initial_protectors(header.dcid.bytes(), crypto::Side::Server);
  auto u = remove_header_protection(scratch, header, keys.rx);
  if (!u) return false;
  const std::uint64_t pn = decode_packet_number(std::nullopt, u->truncated_pn, u->pn_length);
  auto payload = open_payload(scratch, header, *u, pn, keys.rx);
  if (!payload) return false;
  WireReader r(*payload);
  while (!r.empty()) {
    auto f = parse_frame(r);
    if (!f) return false;
    if (const auto* c = std::get_if<CryptoFrame>(&f->frame); c && c->offset == 0 && !c->data.empty())
      return c->data[0] == kClientHello;
  }
  return false;
}

// What a source's share of the server's slots is counted by: an IPv4 address, an IPv6 /64.
IpAddress source_key(const IpAddress& ip) {
  static constexpr std::array<std::uint8_t, 12> kV4Mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kV4Mapped.begin(), kV4Mapped.end(), ip.begin())) return ip;
  IpAddress key{};
  std::copy(ip.begin(), ip.begin() + 8, key.begin());
  return key;
}

}  // namespace

Endpoint::Endpoint(ConnectionConfig config, RandomSource random, std::shared_ptr<const crypto::ResetKey> reset_key)
    : config_(std::move(config)),
      random_(std::move(random)),
      reset_key_(std::move(reset_key)),
      tokens_(crypto::TokenKey::generate(crypto::CipherSuite::Aes256GcmSha384)),
      token_store_(std::make_shared<crypto::TokenStore>()) {
  if (!reset_key_) reset_key_ = crypto::ResetKey::generate();
  if (!random_) {
    random_ = [](std::span<std::uint8_t> out) {
      if (sodium_init() < 0) std::abort();
      randombytes_buf(out.data(), out.size());
    };
  }
  TokenHash hash{};
  random_(hash.key);
  reset_tokens_ = decltype(reset_tokens_)(16, hash);
  handshakes_by_ip_ = decltype(handshakes_by_ip_)(16, hash);
  connections_by_source_ = decltype(connections_by_source_)(16, hash);
}

std::size_t Endpoint::TokenHash::operator()(const StatelessResetToken& t) const noexcept {
  static_assert(crypto_shorthash_KEYBYTES == sizeof key && crypto_shorthash_BYTES == 8);
  std::uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), t.data(), t.size(), key.data());
  return static_cast<std::size_t>(h);
}

Endpoint::~Endpoint() = default;

void Endpoint::set_server_config(std::optional<crypto::TlsServerConfig> tls) { server_tls_ = std::move(tls); }

ConnectionId Endpoint::new_cid() {
  for (;;) {
    std::array<std::uint8_t, kCidLength> bytes{};
    random_(bytes);
    ConnectionId id = *ConnectionId::from(bytes);
    if (!routes_.count(id)) return id;
  }
}

void Endpoint::route(Entry& e, const ConnectionId& id) {
  auto [it, added] = routes_.try_emplace(id, e.handle);
  if (added) {
    e.routed.push_back(id);
  } else if (it->second != e.handle) {
    it->second = e.handle;  // the latest claim wins, as before (ids are drawn unique: never in practice)
    e.routed.push_back(id);
  }
  last_route_.reset();
}

void Endpoint::sync_reset_tokens(Entry& e) {
  const Connection& c = *e.connection;
  if (c.peer_reset_token_changes() == e.reset_token_changes) return;
  e.reset_token_changes = c.peer_reset_token_changes();
  for (const StatelessResetToken& t : e.reset_tokens) {
    auto [first, last] = reset_tokens_.equal_range(t);
    for (auto it = first; it != last; ++it) {
      if (it->second == e.handle) {
        reset_tokens_.erase(it);
        break;
      }
    }
  }
  e.reset_tokens = c.peer_reset_tokens();
  for (const StatelessResetToken& t : e.reset_tokens) reset_tokens_.emplace(t, e.handle);
}

void Endpoint::sync_ids(ConnectionHandle h) {
  Entry& e = connections_.at(h);
  Connection& c = *e.connection;
  bool issued = false;
  for (const ConnectionId& id : c.take_retired_ids()) {
    auto it = routes_.find(id);
    if (it != routes_.end() && it->second == h) {
      routes_.erase(it);
      last_route_.reset();
    }
    std::erase(e.routed, id);
  }
  sync_reset_tokens(e);
  for (std::size_t n = c.connection_ids_wanted(); n > 0; --n) {
    const ConnectionId id = new_cid();
    const auto token = reset_key_->reset_token(id.bytes());
    StatelessResetToken t{};
    std::copy(token.begin(), token.end(), t.begin());
    c.issue_connection_id(id, t);
    issued = true;
  }
  for (const auto& [path, wanted] : c.path_connection_ids_wanted()) {
    for (std::size_t n = wanted; n > 0; --n) {
      const ConnectionId id = new_cid();
      const auto token = reset_key_->reset_token(id.bytes());
      StatelessResetToken t{};
      std::copy(token.begin(), token.end(), t.begin());
      c.issue_path_connection_id(path, id, t);
      issued = true;
    }
  }
  // This runs after every datagram: the routes change only when ids were issued (or never routed).
  if (!issued && e.ids_routed) return;
  e.ids_routed = true;
  for (const ConnectionId& id : c.local_ids()) route(e, id);
}

ConnectionHandle Endpoint::connect(const crypto::TlsClientConfig& tls, std::string_view server_name,
                                   PeerAddress remote, Instant now, const ConnectionConfig* config) {
  const ConnectionHandle h = next_handle_++;
  const ConnectionId local = new_cid();
  const ConnectionId initial_dcid = new_cid();
  Bytes token = token_store_->take(server_name).value_or(Bytes{});
  Entry& e = connections_[h];
  e.connection = Connection::client(config ? *config : config_, tls, server_name, local, initial_dcid, now, remote,
                                    std::move(token));
  e.server_name = std::string(server_name);
  e.handle = h;
  sync_ids(h);
  touch(e);
  return h;
}

void Endpoint::flush_deferred_input(Instant now) {
  if (!deferred_input_) return;
  const ConnectionHandle h = *std::exchange(deferred_input_, std::nullopt);
  if (connections_.contains(h)) after_input(h, now);
}

std::optional<OpenAheadKeys> Endpoint::open_ahead_keys(std::span<std::uint8_t> datagram) {
  if (datagram.empty() || (datagram[0] & 0x80) != 0) return std::nullopt;
  auto header = parse_packet_header(datagram, kCidLength);
  if (!header || header->type != PacketType::OneRtt) return std::nullopt;
  auto route = routes_.find(header->dcid);
  if (route == routes_.end()) return std::nullopt;
  auto c = connections_.find(route->second);
  if (c == connections_.end()) return std::nullopt;
  return c->second.connection->open_ahead_keys(header->dcid);
}

void Endpoint::receive(PeerAddress from, std::span<std::uint8_t> datagram, Instant now, Ecn ecn,
                       std::optional<IpAddress> local_ip, bool batch_continues, const OpenedAhead* ahead) {
  // The batch's last datagram settles what its run left waiting, whichever way it goes below.
  struct SettleAtEnd {
    Endpoint& e;
    Instant now;
    bool settle;
    ~SettleAtEnd() {
      if (settle) e.flush_deferred_input(now);
    }
  } settle_at_end{*this, now, !batch_continues};
  if (datagram.empty()) return;
  auto header = parse_packet_header(datagram, kCidLength);
  if (!header) return;
  if (header->unknown_version) {
    // Only answer what could be a client's first datagram, so we never amplify small packets.
    if (server_tls_ && datagram.size() >= kMinInitialDatagram) {
      if (auto ids = raw_long_header_ids(datagram)) {
        std::uint8_t r = 0;
        random_(std::span<std::uint8_t>(&r, 1));
        stateless_.push_back({from, build_version_negotiation(ids->dcid, ids->scid, {kVersion1}, r), std::nullopt});
      }
    }
    return;
  }
  // A run of datagrams goes to one connection by one id: the last match is tried before the table.
  std::optional<ConnectionHandle> route;
  if (last_route_ && last_route_->first == header->dcid) {
    route = last_route_->second;
  } else if (auto it = routes_.find(header->dcid); it != routes_.end()) {
    route = it->second;
    last_route_.emplace(header->dcid, it->second);
  }
  if (route) {
    auto c = connections_.find(*route);
    if (c != connections_.end()) {
      const ConnectionHandle h = *route;
      if (deferred_input_ && *deferred_input_ != h) flush_deferred_input(now);
      // Every id of ours is kCidLength long: the connection would parse the first header alike.
      c->second.connection->receive(from, datagram, &*header, now, ecn, local_ip, ahead);
      // Settled with the run (at the latest on leaving, for the batch's last datagram); one that
      // closed is reaped by on_timeout, where its owner looks next.
      deferred_input_ = h;
    }
    return;
  }
  if (header->type == PacketType::OneRtt) {
    if (datagram.size() >= 21) {
      StatelessResetToken tail{};
      std::copy(datagram.end() - 16, datagram.end(), tail.begin());
      if (auto it = reset_tokens_.find(tail); it != reset_tokens_.end()) {
        const ConnectionHandle h = it->second;
        connections_.at(h).connection->receive(from, datagram, now);  // not decryptable: it ends as reset
        after_input(h, now);
        if (connections_.at(h).connection->state() == ConnectionState::Closed) reap(h);
        return;
      }
    }
    // 21 bytes is the smallest reset; anything that small gets no answer.
    if (datagram.size() > 21) {
      Bytes reset(std::min<std::size_t>(datagram.size() - 1, 43));
      random_(reset);
      reset[0] = static_cast<std::uint8_t>(0x40 | (reset[0] & 0x3f));
      const auto token = reset_key_->reset_token(header->dcid.bytes());
      std::copy(token.begin(), token.end(), reset.end() - 16);
      stateless_.push_back({from, std::move(reset), std::nullopt});
    }
    return;
  }
  if (header->type != PacketType::Initial || !server_tls_ || datagram.size() < kMinInitialDatagram ||
      header->dcid.size() < 8)
    return;  // not ours and not a new connection: dropped
  // Anyone can send a datagram shaped like an Initial, from any address: only one that a client made
  // (it decrypts and begins a ClientHello) earns an answer or any state.
  if (!starts_client_hello(datagram, *header, initial_scratch_)) return;
  accept_initial(from, *header, datagram, now, ecn, local_ip);
}

void Endpoint::accept_initial(PeerAddress from, const PacketHeader& header, std::span<std::uint8_t> datagram,
                              Instant now, Ecn ecn, std::optional<IpAddress> local_ip) {
  ClientValidation validation;
  if (!header.token.empty()) {
    const auto token = tokens_.open(header.token, token_address(from));
    if (token && token->kind == AddressToken::Kind::Retry) {
      // Only our Retry made this token: a client presenting it will not accept another Retry, so a
      // stale or misdirected one is refused at once rather than left to time out.
      if (now - token->issued > validation_.retry_token_lifetime || !(token->retry_scid == header.dcid)) {
        stateless_.push_back(
            {from, build_initial_close(header.dcid, header.scid, TransportErrorCode::InvalidToken), std::nullopt});
        return;
      }
      validation = ClientValidation{true, token->retry_scid, token->original_dcid};
    } else if (token && now - token->issued <= validation_.new_token_lifetime) {
      validation.address_validated = true;
    }
    // Any other token is treated as none.
  }
  refresh_touched();  // the counts below are up to date
  const bool busy = validation_.retry == AddressValidationConfig::Retry::Always ||
                    (validation_.retry == AddressValidationConfig::Retry::WhenBusy &&
                     handshakes_ >= validation_.busy_handshakes);
  // A Retry first (it costs us nothing); the bounds then apply to what a client proved it sent.
  if (!validation.address_validated && busy) {
    const ConnectionId retry_scid = new_cid();
    std::uint8_t r = 0;
    random_(std::span<std::uint8_t>(&r, 1));
    const Bytes token = tokens_.retry_token(token_address(from), header.dcid, retry_scid, now);
    stateless_.push_back({from, build_retry(header.dcid, header.scid, retry_scid, token, r), std::nullopt});
    return;
  }
  auto by_ip = handshakes_by_ip_.find(from.ip);
  std::optional<IpAddress> source;
  if (!limits_.pooled_source || !limits_.pooled_source(from.ip)) source = source_key(from.ip);
  auto by_source = source ? connections_by_source_.find(*source) : connections_by_source_.end();
  // Eviction comes last: no slot is freed for an attempt that is refused anyway.
  if (handshakes_ >= limits_.max_handshakes ||
      (by_ip != handshakes_by_ip_.end() && by_ip->second >= limits_.max_handshakes_per_ip) ||
      (by_source != connections_by_source_.end() && by_source->second >= limits_.max_connections_per_source) ||
      (server_connections_ >= limits_.max_connections && !evict_idlest(now))) {
    // The phrase tells a client's user that this peer is busy, not gone: past any of the bounds (many
    // receivers behind one address meet the per-address one first) a later try may succeed.
    stateless_.push_back({from,
                          build_initial_close(header.dcid, header.scid, TransportErrorCode::ConnectionRefused,
                                              kTooManyConnections),
                          std::nullopt});
    return;
  }
  const ConnectionHandle h = next_handle_++;
  const ConnectionId local = new_cid();
  const auto reset = reset_key_->reset_token(local.bytes());
  StatelessResetToken t{};
  std::copy(reset.begin(), reset.end(), t.begin());
  Entry& entry = connections_[h];
  entry.connection = Connection::server(config_, *server_tls_, local, header.dcid, header.scid, now, t, from, validation);
  entry.handle = h;
  entry.held = hold_incoming_;
  entry.server = true;
  entry.handshaking = true;
  ++server_connections_;
  ++handshakes_;
  ++handshakes_by_ip_[from.ip];
  entry.source = source;
  if (source) ++connections_by_source_[*source];
  servers_.push_back(h);
  entry.initial_from = from;
  entry.initial_dcid = header.dcid;
  entry.initial_scid = header.scid;
  entry.address_validated = validation.address_validated || validation.retry_scid.has_value();
  // The client keeps sending to its chosen id until it learns ours: route both.
  route(entry, header.dcid);
  sync_ids(h);
  incoming_.push_back(h);
  entry.connection->receive(from, datagram, now, ecn, local_ip);
  after_input(h, now);
}

void Endpoint::after_input(ConnectionHandle h, Instant now) {
  Entry& e = connections_.at(h);
  Connection& c = *e.connection;
  if (c.side() == Side::Client) {
    for (Bytes& token : c.take_new_tokens()) token_store_->insert(e.server_name, std::move(token));
  } else {
    if (!e.token_sent && validation_.send_new_tokens && c.is_established()) {
      e.token_sent = true;
      c.send_new_token(tokens_.new_token(token_address(c.path(0)->network().remote), now));
    }
    if (c.is_established() && (!e.active_at || c.has_streams())) e.active_at = now;
  }
  sync_ids(h);
  touch(e);
}

void Endpoint::touch(Entry& e) {
  if (!e.ready) {
    e.ready = true;
    ready_.push_back(e.handle);
  }
  mark_touched(e);
}

void Endpoint::mark_touched(Entry& e) {
  if (!e.touched) {
    e.touched = true;
    touched_.push_back(e.handle);
  }
}

void Endpoint::refresh_touched() {
  for (const ConnectionHandle h : touched_) {
    auto it = connections_.find(h);
    if (it == connections_.end()) continue;
    Entry& e = it->second;
    e.touched = false;
    const ConnectionState state = e.connection->state();
    // What a closing connection holds is dropped with it: only open ones count.
    const bool open = state == ConnectionState::Handshaking || state == ConnectionState::Established;
    const std::uint64_t unread = open ? e.connection->received_unread() : 0;
    received_unread_ = received_unread_ - e.received_unread + unread;
    e.received_unread = unread;
    if (e.handshaking && state != ConnectionState::Handshaking) end_handshake(e);
    if (e.server && state != ConnectionState::Handshaking && state != ConnectionState::Established)
      stop_counting_server(e);  // closing: it no longer counts against the bound
    if (e.connection->state() == ConnectionState::Closed) {
      heap_remove(e);
      closed_.push_back(h);
    } else {
      heap_set(e, e.connection->next_deadline());
    }
  }
  touched_.clear();
}

void Endpoint::stop_counting_server(Entry& e) {
  e.server = false;
  --server_connections_;
  if (e.source) {
    auto it = connections_by_source_.find(*e.source);
    if (it != connections_by_source_.end() && --it->second == 0) connections_by_source_.erase(it);
  }
  std::erase(servers_, e.handle);
}

bool Endpoint::evict_idlest(Instant now) {
  Entry* idlest = nullptr;
  for (const ConnectionHandle h : servers_) {
    Entry& e = connections_.at(h);
    const Connection& c = *e.connection;
    if (!c.is_established() || c.has_streams() || !e.active_at || now - *e.active_at < limits_.evict_idle_after)
      continue;
    if (!idlest || *e.active_at < *idlest->active_at) idlest = &e;
  }
  if (!idlest) return false;
  idlest->connection->close_transport(TransportErrorCode::NoError, "idle at the connection limit", now);
  touch(*idlest);
  refresh_touched();
  return server_connections_ < limits_.max_connections;
}

void Endpoint::end_handshake(Entry& e) {
  e.handshaking = false;
  --handshakes_;
  auto it = handshakes_by_ip_.find(e.initial_from.ip);
  if (it != handshakes_by_ip_.end() && --it->second == 0) handshakes_by_ip_.erase(it);
}

std::optional<Endpoint::ReceiveBudgetBreach> Endpoint::enforce_receive_budget(std::uint64_t budget, Instant now) {
  refresh_touched();
  if (received_unread_ <= budget) return std::nullopt;
  // Rare (a budget passed): the one walk over all connections is affordable then.
  Entry* most = nullptr;
  for (auto& [h, e] : connections_)
    if (e.received_unread > 0 && (!most || e.received_unread > most->received_unread)) most = &e;
  if (!most) return std::nullopt;
  const ReceiveBudgetBreach breach{most->handle, most->received_unread, received_unread_};
  most->connection->close_transport(TransportErrorCode::InternalError, "receive budget exceeded", now);
  touch(*most);
  return breach;
}

std::size_t Endpoint::handshakes_in_progress() {
  refresh_touched();
  return handshakes_;
}

void Endpoint::reap_closed() {
  for (const ConnectionHandle h : std::exchange(closed_, {})) reap(h);
}

void Endpoint::heap_place(std::size_t i, Entry* e) {
  heap_[i] = e;
  e->heap_index = i;
}

void Endpoint::heap_up(std::size_t i) {
  Entry* e = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (!(e->deadline < heap_[parent]->deadline)) break;
    heap_place(i, heap_[parent]);
    i = parent;
  }
  heap_place(i, e);
}

void Endpoint::heap_down(std::size_t i) {
  Entry* e = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->deadline < heap_[child]->deadline) ++child;
    if (!(heap_[child]->deadline < e->deadline)) break;
    heap_place(i, heap_[child]);
    i = child;
  }
  heap_place(i, e);
}

void Endpoint::heap_set(Entry& e, std::optional<Instant> at) {
  if (!at) {
    heap_remove(e);
    return;
  }
  if (e.heap_index == kNotInHeap) {
    e.deadline = *at;
    heap_.push_back(&e);
    e.heap_index = heap_.size() - 1;
    heap_up(e.heap_index);
    return;
  }
  const bool earlier = *at < e.deadline;
  e.deadline = *at;
  if (earlier) heap_up(e.heap_index);
  else heap_down(e.heap_index);
}

void Endpoint::heap_remove(Entry& e) {
  if (e.heap_index == kNotInHeap) return;
  const std::size_t i = e.heap_index;
  e.heap_index = kNotInHeap;
  Entry* last = heap_.back();
  heap_.pop_back();
  if (last == &e) return;
  heap_place(i, last);
  heap_up(i);
  heap_down(last->heap_index);
}

std::optional<EndpointTransmit> Endpoint::poll_transmit(Instant now) {
  auto t = poll_into_spare(spare_datagram_, [&](Bytes& out) { return poll_transmit_into(now, out); });
  if (!t) return std::nullopt;
  return EndpointTransmit{t->first.destination, std::move(t->second), t->first.src_ip, t->first.ecn};
}

std::optional<TransmitTo> Endpoint::poll_transmit_into(Instant now, Bytes& out) {
  TransmitRun run;
  return poll_transmit_run(now, out, 1, std::numeric_limits<std::size_t>::max(), run);
}

std::optional<TransmitTo> Endpoint::poll_transmit_run(Instant now, Bytes& out, std::size_t max_datagrams,
                                                      std::size_t max_bytes, TransmitRun& run,
                                                      std::vector<DeferredSeal>* deferred) {
  run = TransmitRun{};
  if (!stateless_.empty()) {
    EndpointTransmit t = std::move(stateless_.front());
    stateless_.pop_front();
    out.insert(out.end(), t.contents.begin(), t.contents.end());
    run = TransmitRun{1, t.contents.size(), t.contents.size()};
    return TransmitTo{t.destination, t.src_ip, t.ecn};
  }
  // Round robin over the ready connections, a datagram (or a run of them) each, so one busy
  // connection does not starve the others; one that has nothing leaves the list until it is touched
  // again. Each is asked at most once per call.
  for (std::size_t n = ready_.size(); n > 0; --n) {
    const ConnectionHandle h = ready_.front();
    ready_.pop_front();
    auto it = connections_.find(h);
    if (it == connections_.end() || !it->second.ready) continue;
    Entry& e = it->second;
    if (e.held) {
      e.ready = false;  // release() touches it again
      continue;
    }
    auto d = e.connection->poll_transmit_run(now, out, max_datagrams, max_bytes, run, deferred);
    mark_touched(e);  // what it sent moved its timers
    if (d) {
      ready_.push_back(h);  // still ready, after the others
      return d;
    }
    e.ready = false;
  }
  return std::nullopt;
}

std::optional<Instant> Endpoint::next_deadline() {
  refresh_touched();
  if (heap_.empty()) return std::nullopt;
  return heap_.front()->deadline;
}

void Endpoint::on_timeout(Instant now) {
  refresh_touched();
  // Each due connection runs its timers once; its next deadline is looked at afterwards.
  while (!heap_.empty() && heap_.front()->deadline <= now) {
    Entry& e = *heap_.front();
    heap_remove(e);
    e.connection->on_timeout(now);
    after_input(e.handle, now);
  }
  refresh_touched();
  reap_closed();
}

void Endpoint::reap(ConnectionHandle h) {
  auto it = connections_.find(h);
  if (it == connections_.end()) return;
  Entry& e = it->second;
  heap_remove(e);
  if (e.handshaking) end_handshake(e);
  if (e.server) stop_counting_server(e);
  received_unread_ -= e.received_unread;
  for (const ConnectionId& id : e.routed) {
    auto r = routes_.find(id);
    if (r != routes_.end() && r->second == h) routes_.erase(r);
  }
  last_route_.reset();
  for (const StatelessResetToken& t : e.reset_tokens) {
    auto [first, last] = reset_tokens_.equal_range(t);
    for (auto r = first; r != last; ++r) {
      if (r->second == h) {
        reset_tokens_.erase(r);
        break;
      }
    }
  }
  reaped_.emplace_back(h, e.connection->close_reason().value_or(CloseReason{}));
  connections_.erase(it);
}

std::vector<std::pair<ConnectionHandle, CloseReason>> Endpoint::take_reaped() { return std::exchange(reaped_, {}); }

void Endpoint::handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay, Instant now) {
  for (auto& [h, e] : connections_) {
    e.connection->handle_network_change(may_stay, now);
    sync_ids(h);
    touch(e);
  }
}

std::optional<ConnectionHandle> Endpoint::accept() {
  while (!incoming_.empty()) {
    const ConnectionHandle h = incoming_.front();
    incoming_.pop_front();
    if (connections_.count(h)) return h;
  }
  return std::nullopt;
}

Connection* Endpoint::connection(ConnectionHandle h) {
  auto it = connections_.find(h);
  if (it == connections_.end()) return nullptr;
  touch(it->second);
  return it->second.connection.get();
}

const Connection* Endpoint::peek(ConnectionHandle h) const {
  auto it = connections_.find(h);
  return it == connections_.end() ? nullptr : it->second.connection.get();
}

bool Endpoint::closes_sent() const {
  for (const auto& [h, e] : connections_)
    if (!e.connection->close_sent()) return false;
  return true;
}

void Endpoint::release(ConnectionHandle h) {
  if (auto it = connections_.find(h); it != connections_.end()) {
    it->second.held = false;
    touch(it->second);
  }
}

bool Endpoint::retry(ConnectionHandle h, Instant now) {
  auto it = connections_.find(h);
  if (it == connections_.end() || !it->second.held || it->second.address_validated ||
      it->second.connection->state() == ConnectionState::Closed)
    return false;
  Entry& e = it->second;
  const ConnectionId retry_scid = new_cid();
  std::uint8_t r = 0;
  random_(std::span<std::uint8_t>(&r, 1));
  const Bytes token = tokens_.retry_token(token_address(e.initial_from), e.initial_dcid, retry_scid, now);
  stateless_.push_back(
      {e.initial_from, build_retry(e.initial_dcid, e.initial_scid, retry_scid, token, r), std::nullopt});
  e.connection->abandon();  // held: it never sent anything
  reap(h);
  return true;
}

bool Endpoint::address_validated(ConnectionHandle h) const {
  auto it = connections_.find(h);
  return it != connections_.end() && it->second.address_validated;
}

std::optional<PeerAddress> Endpoint::remote(ConnectionHandle h) const {
  auto it = connections_.find(h);
  if (it == connections_.end()) return std::nullopt;
  const Path* p = it->second.connection->path(0);
  if (!p) return std::nullopt;
  return p->network().remote;
}

}  // namespace platform::quic

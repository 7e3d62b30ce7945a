#include "platform/quic/connection.h"

#include <algorithm>

#include "platform/quic/connection_space.h"

#include "platform/error/assert.h"
#include "platform/quic/crypto/initial_protectors.h"
#include "platform/quic/packet_header.h"
#include "platform/quic/packet_protection.h"

namespace platform::quic {
namespace {

using crypto::EncryptionLevel;
const ConnectionId kNoConnectionId{};  // before the peer gave one

EncryptionLevel level_of(std::size_t space) {
  return space == kInitial ? EncryptionLevel::Initial
                           : space == kHandshake ? EncryptionLevel::Handshake : EncryptionLevel::OneRtt;
}

std::optional<std::size_t> space_of(EncryptionLevel level) {
  switch (level) {
    case EncryptionLevel::Initial: return kInitial;
    case EncryptionLevel::Handshake: return kHandshake;
    case EncryptionLevel::OneRtt: return kApp;
    default: return std::nullopt;
  }
}

bool stream_is_bidi(std::uint64_t id) { return (id & 2) == 0; }
std::size_t dir_index(std::uint64_t id) { return stream_is_bidi(id) ? 0 : 1; }

}  // namespace

struct Connection::Stream {
  SendStreamBuffer send;
  SendCredit credit;
  RecvStreamBuffer recv;
  ReceiveWindow window;
  bool can_send = true;
  bool can_recv = true;
  bool closed_counted = false;
  bool recv_stopped = false;                  // we sent STOP_SENDING
  bool reset_acked = false;                   // the peer acknowledged our RESET_STREAM
  bool send_released = false;                 // see release_send / release_recv
  bool recv_released = false;
  std::optional<std::uint64_t> stopped_code;  // the peer's STOP_SENDING
  std::optional<std::uint64_t> reset_code;    // the peer's RESET_STREAM
  explicit Stream(std::uint64_t recv_window) : window(recv_window) {}
};

Connection::Connection(Side side, const ConnectionConfig& config, const ConnectionId& local_cid, Instant now,
                       PeerAddress remote)
    : side_(side),
      config_(config),
      local_cid_(local_cid),
      remote_cids_(config.active_connection_id_limit),
      created_(now),
      last_activity_(now),
      last_ack_eliciting_sent_(now),
      idle_timeout_(config.idle_timeout),
      conn_recv_(config.connection_receive_window),
      datagram_tx_(static_cast<std::size_t>(config.datagram_send_buffer)),
      datagram_rx_(static_cast<std::size_t>(config.datagram_receive_buffer)) {
  spaces_[kInitial] = std::make_unique<Space>(true, Duration{});
  spaces_[kHandshake] = std::make_unique<Space>(true, Duration{});
  spaces_[kApp] = std::make_unique<Space>(false, kLocalMaxAckDelay);
  local_cids_.issue(0, local_cid, StatelessResetToken{});
  // A client never limits itself; a server's client proves its address during the handshake.
  paths_.emplace(0, std::make_unique<Path>(0, NetworkPath{remote, std::nullopt}, side == Side::Client, path_limits(), now));
  local_params_.max_ack_delay_ms = static_cast<std::uint64_t>(kLocalMaxAckDelay.count());
  local_params_.max_idle_timeout_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(config.idle_timeout).count());
  local_params_.initial_max_data = config.connection_receive_window;
  local_params_.initial_max_stream_data_bidi_local = config.stream_receive_window;
  local_params_.initial_max_stream_data_bidi_remote = config.stream_receive_window;
  local_params_.initial_max_stream_data_uni = config.stream_receive_window;
  local_params_.initial_max_streams_bidi = config.max_concurrent_bidi_streams;
  local_params_.initial_max_streams_uni = config.max_concurrent_uni_streams;
  local_params_.max_datagram_frame_size = config.max_datagram_frame_size;
  local_params_.active_connection_id_limit = config.active_connection_id_limit;
  if (config.nat_traversal_limit > 0) {
    local_params_.nat_traversal = config.nat_traversal_limit;
    nat_ = NatCandidates(static_cast<std::size_t>(config.nat_traversal_limit));
  }
  if (config.address_discovery == AddressDiscoveryRole::ReceiveOnly) local_params_.address_discovery = 1;
  if (config.address_discovery == AddressDiscoveryRole::Send) local_params_.address_discovery = 0;
  if (config.max_concurrent_paths > 0) {
    local_params_.initial_max_path_id = config.max_concurrent_paths - 1;
    local_max_path_id_ = config.max_concurrent_paths - 1;
  }
  local_params_.initial_source_connection_id = local_cid;
  local_max_streams_[0] = config.max_concurrent_bidi_streams;
  local_max_streams_[1] = config.max_concurrent_uni_streams;
}

Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::client(const ConnectionConfig& config, const crypto::TlsClientConfig& tls,
                                               std::string_view server_name, const ConnectionId& local_cid,
                                               const ConnectionId& initial_dcid, Instant now, PeerAddress remote,
                                               Bytes token) {
  std::unique_ptr<Connection> c(new Connection(Side::Client, config, local_cid, now, remote));
  c->original_dcid_ = initial_dcid;
  c->initial_token_ = std::move(token);
  c->remote_cids_.set_initial(initial_dcid);
  auto keys = crypto::initial_protectors(initial_dcid.bytes(), crypto::Side::Client);
  c->spaces_[kInitial]->rx.emplace(std::move(keys.rx));
  c->spaces_[kInitial]->tx.emplace(std::move(keys.tx));
  auto session = crypto::TlsSession::client(tls, server_name, encode_transport_parameters(c->local_params_));
  if (!session) {
    c->enter_closed(CloseReason{CloseReason::Kind::TransportError,
                                static_cast<std::uint64_t>(TransportErrorCode::InternalError), 0,
                                session.error().message()});
    return c;
  }
  c->tls_.emplace(std::move(*session));
  if (auto r = c->drive_tls(); !r) c->fail(r.error(), now);
  return c;
}

std::unique_ptr<Connection> Connection::server(const ConnectionConfig& config, const crypto::TlsServerConfig& tls,
                                               const ConnectionId& local_cid, const ConnectionId& client_dcid,
                                               const ConnectionId& client_scid, Instant now,
                                               std::optional<StatelessResetToken> reset_token,
                                               PeerAddress remote,
                                               const ClientValidation& validation) {
  std::unique_ptr<Connection> c(new Connection(Side::Server, config, local_cid, now, remote));
  c->local_params_.stateless_reset_token = reset_token;
  c->original_dcid_ = client_dcid;
  c->remote_cids_.set_initial(client_scid);
  c->peer_cid_known_ = true;
  if (validation.address_validated) c->primary().set_validated();
  c->local_params_.original_destination_connection_id = validation.original_dcid.value_or(client_dcid);
  c->local_params_.retry_source_connection_id = validation.retry_scid;
  auto keys = crypto::initial_protectors(client_dcid.bytes(), crypto::Side::Server);
  c->spaces_[kInitial]->rx.emplace(std::move(keys.rx));
  c->spaces_[kInitial]->tx.emplace(std::move(keys.tx));
  auto session = crypto::TlsSession::server(tls, encode_transport_parameters(c->local_params_));
  if (!session) {
    c->enter_closed(CloseReason{CloseReason::Kind::TransportError,
                                static_cast<std::uint64_t>(TransportErrorCode::InternalError), 0,
                                session.error().message()});
    return c;
  }
  c->tls_.emplace(std::move(*session));
  return c;
}

std::optional<std::string> Connection::alpn() const { return tls_ ? tls_->alpn() : std::nullopt; }
crypto::PeerIdentity Connection::peer_identity() const { return tls_ ? tls_->peer_identity() : crypto::PeerIdentity{}; }

bool Connection::is_local(std::uint64_t id) const { return ((id & 1) == 0) == (side_ == Side::Client); }

// ---------------------------------------------------------------------------------------------
// Receiving

void Connection::receive(std::span<std::uint8_t> datagram, Instant now, Ecn ecn) {
  receive(primary().network().remote, datagram, now, ecn);
}

void Connection::receive(const PeerAddress& from, std::span<std::uint8_t> datagram, Instant now, Ecn ecn,
                         std::optional<IpAddress> local_ip) {
  receive(from, datagram, nullptr, now, ecn, local_ip);
}

void Connection::receive(const PeerAddress& from, std::span<std::uint8_t> datagram, const PacketHeader* first_header,
                         Instant now, Ecn ecn, std::optional<IpAddress> local_ip, const OpenedAhead* ahead) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining) return;
  struct Ahead {
    const OpenedAhead*& slot;
    ~Ahead() { slot = nullptr; }
  } held{ahead_};
  ahead_ = ahead != nullptr && ahead->datagram == datagram.data() ? ahead : nullptr;
  current_from_ = from;
  current_local_ = local_ip;
  current_ecn_ = ecn;
  current_size_ = datagram.size();
  datagram_counted_ = false;
  punch_credit_ = std::min<std::uint64_t>(punch_credit_ + datagram.size(), 1 << 16);
  // During the handshake the only address is the one the handshake runs with; what arrives counts
  // towards what the server may send there. Later each path counts its own (on_path_packet).
  if (!handshake_confirmed_) {
    primary().on_datagram_received(datagram.size());
    datagram_counted_ = true;
  }
  // A stateless reset looks like a short-header packet that does not decrypt; keep its tail, since
  // opening a packet works in place.
  std::optional<StatelessResetToken> tail;
  if (datagram.size() >= 21 && !(datagram[0] & 0x80)) {
    tail.emplace();
    std::copy(datagram.end() - 16, datagram.end(), tail->begin());
  }
  const std::uint64_t packets_before = packets_processed_;
  auto check_reset = [&] {
    if (packets_processed_ == packets_before && tail && remote_cids_.is_reset_token(*tail)) {
      close_reason_ = CloseReason{CloseReason::Kind::Reset, 0, 0, "stateless reset"};
      state_ = ConnectionState::Closed;
    }
  };
  PacketHeader parsed;
  while (!datagram.empty()) {
    const PacketHeader* h = first_header;
    first_header = nullptr;
    if (!h) {
      auto r = parse_packet_header(datagram, local_cid_.size());
      if (!r) return check_reset();
      parsed = std::move(*r);
      h = &parsed;
    }
    std::span<std::uint8_t> packet = datagram.first(h->packet_size);
    datagram = datagram.subspan(h->packet_size);
    if (h->unknown_version) return;
    if (h->type == PacketType::VersionNegotiation) {
      on_version_negotiation(*h);
      return;  // it fills its datagram
    }
    if (h->type != PacketType::OneRtt && h->version != kVersion1) continue;
    if (h->type == PacketType::Retry) {
      if (h->dcid == local_cid_) on_retry(packet, *h);
      return;  // a Retry fills its datagram
    }
    PathId path_id = 0;
    if (!(h->dcid == local_cid_) && !(side_ == Side::Server && h->dcid == original_dcid_)) {
      auto p = local_cids_.path_of(h->dcid);
      if (!p) continue;
      path_id = *p;
    }
    if (path_id != 0 && (h->type != PacketType::OneRtt || !open_path_space(path_id, now))) continue;
    current_path_ = path_id;
    receive_packet(packet, *h, now);
    if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining) return;
  }
  check_reset();
}

void Connection::receive_packet(std::span<std::uint8_t> packet, const PacketHeader& h, Instant now) {
  std::size_t space;
  switch (h.type) {
    case PacketType::Initial: space = kInitial; break;
    case PacketType::Handshake: space = kHandshake; break;
    case PacketType::OneRtt: space = kApp; break;
    default: return;  // 0-RTT is never accepted; Retry and version negotiation are not followed yet
  }
  Space& keys = *spaces_[space];
  if (keys.discarded || !keys.rx) return;
  // 1-RTT packets number per path; the keys are the connection's.
  Space& s = space == kApp ? app_space(current_path_) : keys;
  // A packet opened ahead under these keys (so under the same header key) shows its header as it was
  // unprotected there, and the mask is not computed again. Its copy is taken when it is this very
  // packet (number, path, read phase); else the packet is opened here after all, its header first
  // unprotected in place from the copy's, since the opening reads it.
  const OpenedAhead* ahead =
      space == kApp && ahead_ && ahead_->datagram == packet.data() && ahead_->keys == keys.rx->identity() &&
              ahead_->header_bytes.size() <= packet.size()
          ? ahead_
          : nullptr;
  auto u = ahead ? std::optional<UnprotectedHeader>(ahead->header) : remove_header_protection(packet, h, *keys.rx);
  if (!u) return;
  const std::uint64_t pn = decode_packet_number(s.acks.largest_received(), u->truncated_pn, u->pn_length);
  if (ahead && !(ahead->pn == pn && ahead->path_id == current_path_ && u->key_phase == rx_phase_)) {
    std::copy(ahead->header_bytes.begin(), ahead->header_bytes.end(), packet.begin());
    ahead = nullptr;
  }
  if (s.acks.is_duplicate(pn)) return;
  auto payload =
      space == kApp ? open_one_rtt(packet, h, *u, pn, now, ahead) : open_payload(packet, h, *u, pn, *keys.rx);
  if (!payload) return;
  ++packets_processed_;
  if (u->reserved_bits_set) {
    fail(transport_error(TransportErrorCode::ProtocolViolation, "reserved header bits set"), now);
    return;
  }
  if (payload->empty()) {
    fail(transport_error(TransportErrorCode::ProtocolViolation, "packet without frames"), now);
    return;
  }
  if (side_ == Side::Client && space == kInitial && !peer_cid_known_) {
    peer_cid_known_ = true;
    peer_first_scid_ = h.scid;
    remote_cids_.clear();
    remote_cids_.set_initial(h.scid);
  }
  if (side_ == Side::Server && space == kHandshake) {
    primary().set_validated();  // the peer decrypted our Handshake keys' use: it owns its address
    discard_space(kInitial);
  }
  if (state_ == ConnectionState::Closing) {
    close_frame_pending_ = true;  // answer anything with our CONNECTION_CLOSE again
    return;
  }
  bool ack_eliciting = false;
  packet_non_probing_ = false;
  const bool largest = !s.acks.largest_received() || pn > *s.acks.largest_received();
  auto r = process_frames(space, *payload, h.type, h.dcid, ack_eliciting, now);
  if (!r) {
    fail(r.error(), now);
    return;
  }
  if (state_ == ConnectionState::Draining || state_ == ConnectionState::Closed) return;
  s.acks.on_packet_received(pn, ack_eliciting, current_ecn_, now);
  last_activity_ = now;
  sent_since_receipt_ = false;
  // Where the path's packets arrive is its local address (one overtaken by newer packets may still
  // come from before a change).
  if (largest && current_local_) paths_.at(current_path_)->arrival_local_ip = current_local_;
  if (largest) paths_.at(current_path_)->arrival_remote = current_from_;
  if (space == kApp) on_path_packet(*paths_.at(current_path_), h.dcid, largest, packet_non_probing_, now);
}

// Only a client's first answer may be a Version Negotiation (RFC 9000 6.2): one after a processed
// packet or a Retry, one that does not echo our ids, or one that lists our own version (which a
// server speaking it would not send) is discarded. Nothing authenticates it: whoever can see our
// Initial can end the attempt this way, as it could by dropping our packets.
void Connection::on_version_negotiation(const PacketHeader& h) {
  if (side_ != Side::Client || state_ != ConnectionState::Handshaking || packets_processed_ > 0 || retry_scid_)
    return;
  if (!(h.dcid == local_cid_) || !(h.scid == original_dcid_)) return;
  if (std::find(h.supported_versions.begin(), h.supported_versions.end(), kVersion1) != h.supported_versions.end())
    return;
  enter_closed(CloseReason{CloseReason::Kind::VersionMismatch, 0, 0, "no common QUIC version"});
}

// A client follows the first Retry that authenticates, as long as no Initial of the server arrived:
// it sends to the id the Retry chose, with the token and the Initial keys of that id, and sends its
// first flight again (packet numbers continue). Anything else about a Retry is dropped.
void Connection::on_retry(std::span<const std::uint8_t> packet, const PacketHeader& h) {
  if (side_ != Side::Client || state_ != ConnectionState::Handshaking || peer_cid_known_ || retry_scid_) return;
  if (h.token.empty() || h.scid == original_dcid_) return;
  if (!crypto::verify_retry_integrity(original_dcid_.bytes(), packet)) return;
  retry_scid_ = h.scid;
  initial_token_.assign(h.token.begin(), h.token.end());
  remote_cids_.clear();
  remote_cids_.set_initial(h.scid);
  Space& s = *spaces_[kInitial];
  auto keys = crypto::initial_protectors(h.scid.bytes(), crypto::Side::Client);
  s.rx.emplace(std::move(keys.rx));
  s.tx.emplace(std::move(keys.tx));
  // The packets sent so far were not lost to congestion: they leave the flight without a reaction.
  for (const SentPacket& p : s.sent.discard_all()) {
    if (p.in_flight) primary().congestion().on_packet_removed(p.size);
    for (const SentItem& item : p.items)
      if (auto* c = std::get_if<SentCryptoData>(&item)) s.crypto_tx.on_lost(c->offset, c->length, false);
  }
  primary().pto_count = 0;
}

void Connection::send_new_token(Bytes token) {
  if (side_ != Side::Server || state_ != ConnectionState::Established || token.empty()) return;
  control_.push_back(encode_frame(NewTokenFrame{token}));
}

// Picks the read keys for a 1-RTT packet by its key phase bit and packet number: the current keys for
// the current phase; the previous keys for the other phase below the first packet number of the
// current phase (a packet delayed across an update); the next keys otherwise (the peer updated).
// Packet numbers only compare within path 0's space: on other paths an old-phase packet is opened
// with the next keys first and then with the previous ones.
std::optional<std::span<std::uint8_t>> Connection::open_one_rtt(std::span<std::uint8_t> packet, const PacketHeader& h,
                                                                const UnprotectedHeader& u, std::uint64_t pn,
                                                                Instant now, const OpenedAhead* opened) {
  Space& s = *spaces_[kApp];
  if (rx_prev_until_ && now >= *rx_prev_until_) {
    rx_prev_.reset();
    rx_prev_until_.reset();
  }
  // Our send keys are a generation ahead of the current read keys while our own update is unanswered.
  packet_under_older_keys_ = key_phase_ != rx_phase_;
  const PathId path = current_path_;
  if (u.key_phase == rx_phase_) {
    auto p = opened ? std::optional<std::span<std::uint8_t>>(opened->plaintext)
                    : open_payload(packet, h, u, pn, *s.rx, path);
    if (p && path == 0) rx_phase_first_pn_ = std::min(rx_phase_first_pn_, pn);
    return p;
  }
  if (path == 0 && pn < rx_phase_first_pn_) {
    packet_under_older_keys_ = true;
    if (!rx_prev_) return std::nullopt;
    return open_payload(packet, h, u, pn, *rx_prev_, path);
  }
  if (!rx_next_) rx_next_.emplace(s.rx->next_generation());
  // A failed open leaves the buffer garbled: keep the ciphertext for a second try with the old keys.
  Bytes saved;
  if (rx_prev_) saved.assign(packet.begin(), packet.end());
  if (auto p = open_payload(packet, h, u, pn, *rx_next_, path)) {
    const bool peer_initiated = key_phase_ == rx_phase_;
    if (peer_initiated && peer_update_pn_) {
      fail(transport_error(TransportErrorCode::KeyUpdateError, "key updated again before the last was acknowledged"),
           now);
      return std::nullopt;
    }
    rx_prev_.emplace(std::move(*s.rx));
    s.rx.emplace(std::move(*rx_next_));
    rx_next_.emplace(s.rx->next_generation());
    rx_phase_ = !rx_phase_;
    rx_phase_first_pn_ = path == 0 ? pn : UINT64_MAX;
    rx_prev_until_ = now + pto_duration(kApp) * 3;
    if (peer_initiated) {
      rotate_send_keys();
      peer_update_pn_ = pn;
      peer_update_path_ = path;
    }
    packet_under_older_keys_ = false;
    return p;
  }
  if (rx_prev_) {
    std::copy(saved.begin(), saved.end(), packet.begin());
    if (auto p = open_payload(packet, h, u, pn, *rx_prev_, path)) {
      if (path != 0) {
        packet_under_older_keys_ = true;
        return p;  // delayed across the update on another path
      }
      fail(transport_error(TransportErrorCode::KeyUpdateError, "old keys used after newer ones"), now);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<OpenAheadKeys> Connection::open_ahead_keys(const ConnectionId& dcid) {
  if (state_ != ConnectionState::Established) return std::nullopt;
  Space& app = *spaces_[kApp];
  if (app.discarded || !app.rx) return std::nullopt;
  PathId path = 0;
  if (!(dcid == local_cid_) && !(side_ == Side::Server && dcid == original_dcid_)) {
    auto p = local_cids_.path_of(dcid);
    if (!p) return std::nullopt;
    path = *p;
  }
  const Space* space = find_app_space(path);
  if (!space) return std::nullopt;
  return OpenAheadKeys{app.rx->off_thread_opener(), dcid, path, rx_phase_, space->acks.largest_received()};
}

void Connection::rotate_send_keys() {
  Space& s = *spaces_[kApp];
  auto next = s.tx->next_generation();
  s.tx.emplace(std::move(next));
  key_phase_ = !key_phase_;
  ++key_updates_;
  tx_phase_first_pn_ = s.sent.next_pn();
  if (!rx_next_) rx_next_.emplace(s.rx->next_generation());
}

const crypto::PacketProtector& Connection::app_send_keys() const { return *spaces_[kApp]->tx; }

void Connection::replace_app_send_keys(crypto::PacketProtector keys, bool phase) {
  spaces_[kApp]->tx.emplace(std::move(keys));
  key_phase_ = phase;
}

bool Connection::initiate_key_update() {
  if (state_ != ConnectionState::Established || !handshake_confirmed_) return false;
  Space& s = *spaces_[kApp];
  if (!s.tx || !s.rx || key_phase_ != rx_phase_ || peer_update_pn_) return false;
  if (tx_phase_first_pn_ && !(s.sent.largest_acked() && *s.sent.largest_acked() >= *tx_phase_first_pn_)) return false;
  rotate_send_keys();
  return true;
}

tl::expected<void, TransportError> Connection::process_frames(std::size_t space, std::span<std::uint8_t> payload,
                                                              PacketType type, const ConnectionId& dcid,
                                                              bool& ack_eliciting, Instant now) {
  WireReader r(payload);
  while (!r.empty()) {
    const std::size_t frame_start = r.position();
    // STREAM frames carry nearly every byte received: they go straight to the stream, without the
    // general frame variant. Their one-byte types are minimally encoded, allowed in 0-RTT and 1-RTT
    // packets only, ack-eliciting and not probing.
    if (const std::uint8_t t = payload[frame_start];
        t >= frame_type::kStream && t <= frame_type::kStream + 7 && type == PacketType::OneRtt) {
      r.skip(1);
      auto f = parse_stream_frame(r, t);
      if (!f) return tl::unexpected(std::move(f.error()));
      ack_eliciting = true;
      packet_non_probing_ = true;
      if (auto res = on_stream(*f); !res) {
        if (res.error().frame_type == 0) res.error().frame_type = t;
        return res;
      }
      if (state_ == ConnectionState::Draining) return {};
      continue;
    }
    auto parsed = parse_frame(r);
    if (!parsed) return tl::unexpected(parsed.error());
    if (!frame_allowed_in(parsed->type, type))
      return tl::unexpected(
          transport_error(TransportErrorCode::ProtocolViolation, "frame not allowed in this packet type", parsed->type));
    ack_eliciting |= is_ack_eliciting(parsed->type);
    if (!is_probing_frame(parsed->type)) packet_non_probing_ = true;
    tl::expected<void, TransportError> res;
    if (is_multipath_frame(parsed->type)) {
      res = on_multipath_frame(*parsed, dcid, now);
    } else
    std::visit(
        [&](auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, AckFrame>) {
            res = on_ack(space, 0, f, now);  // with multipath too, ACK speaks for path 0
          } else if constexpr (std::is_same_v<F, CryptoFrame>) {
            res = on_crypto(space, f);
          } else if constexpr (std::is_same_v<F, StreamFrame>) {
            res = on_stream(f);
          } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
            conn_send_.raise(f.maximum);
          } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
            Stream* st = stream_for_peer_frame(f.stream_id, true, res);
            if (st) st->credit.raise(f.maximum);
          } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
            auto& m = peer_max_streams_[f.bidi ? 0 : 1];
            m = std::max(m, f.maximum);
          } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
            Stream* st = stream_for_peer_frame(f.stream_id, false, res);
            if (st) {
              auto before = st->recv.highest();
              if (auto rr = st->recv.reset(f.final_size); !rr) res = tl::unexpected(rr.error());
              else if (auto cr = conn_recv_.on_received_bytes(f.final_size - before); !cr) res = tl::unexpected(cr.error());
              else if (!st->reset_code) st->reset_code = f.error_code;
              if (st->recv_released) reap_stream_if_done(f.stream_id);
            }
          } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
            Stream* st = stream_for_peer_frame(f.stream_id, true, res);
            if (st && !st->stopped_code) st->stopped_code = f.error_code;
            if (st) ++send_progress_;
            if (st && st->can_send) {
              st->can_send = false;
              st->send.abandon();
              // The final size is what was sent: bytes written but never sent consumed no credit.
              control_.push_back(encode_frame(ResetStreamFrame{f.stream_id, f.error_code, st->credit.used()}));
            }
          } else if constexpr (std::is_same_v<F, NewConnectionIdFrame>) {
            if (auto rr = remote_cids_.on_new(0, f.sequence, f.retire_prior_to, f.cid, f.reset_token); !rr)
              res = tl::unexpected(rr.error());
          } else if constexpr (std::is_same_v<F, RetireConnectionIdFrame>) {
            auto rr = local_cids_.retire(0, f.sequence, dcid);
            if (!rr) res = tl::unexpected(rr.error());
            else if (*rr) retired_local_.push_back(**rr);
          } else if constexpr (std::is_same_v<F, ObservedAddressFrame>) {
            res = on_observed_address(f, parsed->type);
          } else if constexpr (std::is_same_v<F, AddAddressFrame> || std::is_same_v<F, RemoveAddressFrame> ||
                               std::is_same_v<F, PunchMeNowFrame>) {
            res = on_nat_frame(f, parsed->type);
          } else if constexpr (std::is_same_v<F, PathChallengeFrame>) {
            on_path_challenge(f.data);
          } else if constexpr (std::is_same_v<F, PathResponseFrame>) {
            on_path_response(f.data, now);
          } else if constexpr (std::is_same_v<F, ConnectionCloseFrame>) {
            CloseReason reason;
            reason.kind = f.application ? CloseReason::Kind::ApplicationClosed : CloseReason::Kind::TransportClosed;
            reason.code = f.error_code;
            reason.frame_type = f.frame_type;
            reason.reason.assign(f.reason.begin(), f.reason.end());
            close_reason_ = std::move(reason);
            state_ = ConnectionState::Draining;
            closing_until_ = now + pto_duration(kApp) * 3;
          } else if constexpr (std::is_same_v<F, HandshakeDoneFrame>) {
            if (side_ == Side::Server) {
              res = tl::unexpected(
                  transport_error(TransportErrorCode::ProtocolViolation, "HANDSHAKE_DONE from a client", parsed->type));
            } else {
              handshake_confirmed_ = true;
              discard_space(kHandshake);
            }
          } else if constexpr (std::is_same_v<F, DatagramFrame>) {
            // The announced limit counts the whole frame: type, length and payload.
            if (config_.max_datagram_frame_size == 0)
              res = tl::unexpected(
                  transport_error(TransportErrorCode::ProtocolViolation, "DATAGRAM not permitted", parsed->type));
            else if (r.position() - frame_start > config_.max_datagram_frame_size)
              res = tl::unexpected(transport_error(TransportErrorCode::ProtocolViolation,
                                                   "DATAGRAM larger than max_datagram_frame_size", parsed->type));
            else
              datagram_rx_.push(Bytes(f.data.begin(), f.data.end()));
          } else if constexpr (std::is_same_v<F, NewTokenFrame>) {
            if (side_ == Side::Server) {
              res = tl::unexpected(
                  transport_error(TransportErrorCode::ProtocolViolation, "NEW_TOKEN from a client", parsed->type));
            } else {
              if (new_tokens_.size() >= kMaxHeldTokens) new_tokens_.erase(new_tokens_.begin());
              new_tokens_.emplace_back(f.token.begin(), f.token.end());
            }
          }
          // PADDING, PING and the *_BLOCKED frames need no action.
        },
        parsed->frame);
    if (!res) {
      if (res.error().frame_type == 0) res.error().frame_type = parsed->type;
      return res;
    }
    if (state_ == ConnectionState::Draining) return {};
  }
  return {};
}

tl::expected<void, TransportError> Connection::on_ack(std::size_t space, PathId path_id, const AckFrame& ack,
                                                      Instant now) {
  if (space != kApp) path_id = 0;
  Space& s = space == kApp ? app_space(path_id) : *spaces_[space];
  // Acknowledging a packet sent under our newer keys from under older ones: the peer read our update
  // but did not follow it.
  if (space == kApp && path_id == 0 && packet_under_older_keys_ && tx_phase_first_pn_ && ack.largest() >= *tx_phase_first_pn_)
    return tl::unexpected(
        transport_error(TransportErrorCode::KeyUpdateError, "acknowledged newer keys from under older ones"));
  const std::uint64_t exponent = space == kApp && peer_params_ ? peer_params_->ack_delay_exponent : 3;
  const Duration delay = std::chrono::microseconds(std::min<std::uint64_t>(ack.ack_delay, std::uint64_t{1} << 40)
                                                   << std::min<std::uint64_t>(exponent, 20));
  const Duration max_ack_delay =
      std::chrono::milliseconds(peer_params_ ? static_cast<std::int64_t>(peer_params_->max_ack_delay_ms) : 25);
  Path& path = *paths_.at(path_id);
  auto out = s.sent.on_ack(ack, delay, now, path.rtt(), max_ack_delay, handshake_confirmed_);
  if (!out) return tl::unexpected(out.error());
  std::uint64_t marked = 0;
  StreamAckRun run;
  for (const SentPacket& p : out->acked) {
    if (p.in_flight) path.congestion().on_packet_acked(p.size, p.time_sent, now, path.rtt().smoothed(), false);
    marked += p.ecn_marked ? 1 : 0;
    on_acked_items(space, p, run);
  }
  on_stream_acked(run);
  // A rise of the CE count is a congestion event for the newest packet acknowledged.
  if (!out->acked.empty() && path.ecn.on_ack(space, ack.ecn, marked))
    path.congestion().on_congestion_event(out->acked.back().time_sent, now);
  if (!out->acked.empty()) {
    path.pto_count = 0;
    // An acknowledgement of what the path carried shows it alive, whichever path brought it.
    path.last_received = std::max(path.last_received, now);
  }
  on_lost(space, path_id, out->lost, now);
  if (out->persistent_congestion) path.congestion().on_persistent_congestion();
  // After the losses were counted: an acknowledged large packet shows the path carries the size.
  for (SentPacket& p : out->acked) {
    if (p.mtu_probe) path.mtu.on_probe_acked(p.size);
    else path.mtu.on_packet_acked(p.size);
    // The item list's storage goes to a later packet's record.
    if (p.items.capacity() > 0 && spare_items_.size() < kSpareItemLists) {
      p.items.clear();
      spare_items_.push_back(std::move(p.items));
    }
  }
  return {};
}

void Connection::on_stream_acked(StreamAckRun& run) {
  if (!run.length && !run.fin) return;
  auto it = streams_.find(run.stream_id);
  if (it != streams_.end()) {
    Stream& st = *it->second;
    st.send.on_acked(run.offset, run.length, run.fin);
    ++send_progress_;
    if (st.send_released && st.send.all_acked()) reap_stream_if_done(run.stream_id);
  }
  run = StreamAckRun{};
}

void Connection::on_acked_items(std::size_t space, const SentPacket& p, StreamAckRun& run) {
  for (const SentItem& item : p.items) {
    if (auto* d = std::get_if<SentStreamData>(&item)) {
      // Packets acknowledged in order mostly carry one stream's bytes end to end: they are passed on
      // as one run (a FIN ends it).
      const bool open = run.length || run.fin;
      if (open && !run.fin && d->stream_id == run.stream_id && d->offset == run.offset + run.length) {
        run.length += d->length;
        run.fin = d->fin;
        continue;
      }
      on_stream_acked(run);
      run = StreamAckRun{d->stream_id, d->offset, d->length, d->fin};
    } else if (auto* c = std::get_if<SentCryptoData>(&item)) {
      spaces_[space]->crypto_tx.on_acked(c->offset, c->length, false);
    } else if (auto* a = std::get_if<SentAck>(&item)) {
      if (space != kApp) spaces_[space]->acks.on_ack_frame_acked(a->largest);
      else if (Space* acked = find_app_space(a->path)) acked->acks.on_ack_frame_acked(a->largest);
    } else if (auto* ctl = std::get_if<SentControl>(&item)) {
      if (!ctl->encoded.empty()) on_control_acked(ctl->encoded);
    }
  }
}

void Connection::on_lost(std::size_t space, PathId path_id, std::vector<SentPacket>& lost, Instant now) {
  std::optional<Instant> latest;
  Path& path = *paths_.at(space == kApp ? path_id : 0);
  std::uint64_t marked = 0;
  for (SentPacket& p : lost) {
    marked += p.ecn_marked ? 1 : 0;
    if (p.mtu_probe) path.mtu.on_probe_lost(p.size);
    else path.mtu.on_packet_lost(p.size, now);
    if (p.in_flight) {
      path.congestion().on_packet_removed(p.size);
      ++path.counters().lost_packets;
      // A lost MTU probe was too large, not a sign of congestion.
      if (!p.mtu_probe) latest = std::max(latest.value_or(p.time_sent), p.time_sent);
    }
    for (SentItem& item : p.items) {
      if (auto* d = std::get_if<SentStreamData>(&item)) {
        auto it = streams_.find(d->stream_id);
        if (it != streams_.end() && it->second->can_send) it->second->send.on_lost(d->offset, d->length, d->fin);
      } else if (auto* c = std::get_if<SentCryptoData>(&item)) {
        spaces_[space]->crypto_tx.on_lost(c->offset, c->length, false);
      } else if (auto* ctl = std::get_if<SentControl>(&item)) {
        // An empty record marks a frame that is never sent again (PING, DATAGRAM).
        if (ctl->encoded.empty()) continue;
        // A lost observation is sent again on its own path, with the address as it is then.
        if (ctl->encoded.size() >= 4 && ctl->encoded[0] == 0x80 && ctl->encoded[1] == 0x9f && ctl->encoded[2] == 0x81 &&
            (ctl->encoded[3] == 0xa6 || ctl->encoded[3] == 0xa7)) {
          path.observation_sent.reset();
          continue;
        }
        // A connection id the peer retired meanwhile is not announced again.
        if (ctl->encoded.front() == frame_type::kNewConnectionId) {
          WireReader r(ctl->encoded);
          auto f = parse_frame(r);
          if (f && !local_cids_.path_of(std::get<NewConnectionIdFrame>(f->frame).cid)) continue;
        }
        control_.push_back(std::move(ctl->encoded));
      }
    }
  }
  if (marked > 0) path.ecn.on_lost(marked);
  if (latest) path.congestion().on_congestion_event(*latest, now);
}

tl::expected<void, TransportError> Connection::on_crypto(std::size_t space, const CryptoFrame& f) {
  Space& s = *spaces_[space];
  if (f.offset + f.data.size() > s.crypto_rx.read_offset() + config_.crypto_buffer)
    return tl::unexpected(transport_error(TransportErrorCode::CryptoBufferExceeded, "CRYPTO data beyond the buffer"));
  if (auto r = s.crypto_rx.insert(f.offset, f.data, false); !r) return tl::unexpected(r.error());
  Bytes data;
  s.crypto_rx.read(data, s.crypto_rx.readable());
  if (data.empty() || !tls_) return {};
  if (auto r = tls_->provide_data(level_of(space), data); !r)
    return tl::unexpected(transport_error(static_cast<TransportErrorCode>(r.error().crypto_error_code()),
                                          r.error().message(), frame_type::kCrypto));
  return drive_tls();
}

tl::expected<void, TransportError> Connection::drive_tls() {
  while (auto change = tls_->poll_key_change()) {
    auto space = space_of(change->level);
    if (!space) continue;
    Space& s = *spaces_[*space];
    if (change->rx) s.rx.emplace(crypto::PacketProtector::from_secret(change->suite, *change->rx));
    if (change->tx) s.tx.emplace(crypto::PacketProtector::from_secret(change->suite, *change->tx));
  }
  for (std::size_t space : {kInitial, kHandshake, kApp}) {
    Bytes out = tls_->take_outgoing(level_of(space));
    if (!out.empty() && !spaces_[space]->discarded) spaces_[space]->crypto_tx.write(out);
  }
  if (!peer_params_) {
    if (auto bytes = tls_->peer_transport_parameters()) {
      if (auto r = apply_peer_parameters(*bytes); !r) return r;
    }
  }
  if (tls_->is_handshake_complete() && state_ == ConnectionState::Handshaking) {
    if (!peer_params_)
      return tl::unexpected(transport_error(TransportErrorCode::TransportParameterError, "no transport parameters"));
    state_ = ConnectionState::Established;
    if (side_ == Side::Server) {
      handshake_confirmed_ = true;
      handshake_done_pending_ = true;
      discard_space(kHandshake);
    }
  }
  return {};
}

tl::expected<void, TransportError> Connection::apply_peer_parameters(ByteSpan bytes) {
  auto p = decode_transport_parameters(bytes, side_ == Side::Client ? Side::Server : Side::Client);
  if (!p) return tl::unexpected(p.error());
  auto bad = [](const char* why) {
    return tl::unexpected(transport_error(TransportErrorCode::TransportParameterError, why));
  };
  const ConnectionId expected_scid = side_ == Side::Client ? peer_first_scid_ : *remote_cids_.current(0);
  if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == expected_scid))
    return bad("initial_source_connection_id does not match the packets");
  if (side_ == Side::Client) {
    if (!p->original_destination_connection_id || !(*p->original_destination_connection_id == original_dcid_))
      return bad("original_destination_connection_id does not match");
    if (retry_scid_) {
      if (!p->retry_source_connection_id || !(*p->retry_source_connection_id == *retry_scid_))
        return bad("retry_source_connection_id does not match the Retry");
    } else if (p->retry_source_connection_id) {
      return bad("retry_source_connection_id without a Retry");
    }
    if (p->stateless_reset_token) remote_cids_.set_initial_reset_token(*p->stateless_reset_token);
  }
  peer_params_ = *p;
  if (p->initial_max_path_id) peer_max_path_id_ = *p->initial_max_path_id;
  conn_send_.raise(p->initial_max_data);
  peer_max_streams_[0] = p->initial_max_streams_bidi;
  peer_max_streams_[1] = p->initial_max_streams_uni;
  if (p->max_idle_timeout_ms > 0)
    idle_timeout_ = std::min(idle_timeout_, Duration(std::chrono::milliseconds(p->max_idle_timeout_ms)));
  for (auto& [id, st] : streams_) {
    // Streams opened before the parameters arrived get their initial credit now.
    if (is_local(id)) st->credit.raise(stream_is_bidi(id) ? p->initial_max_stream_data_bidi_remote
                                                          : p->initial_max_stream_data_uni);
  }
  return {};
}

Connection::Stream* Connection::stream_for_peer_frame(std::uint64_t id, bool sending_side,
                                                      tl::expected<void, TransportError>& err) {
  // A frame about our sending half on a stream where we only receive, or the reverse (whether the
  // stream's record is still there or not).
  if (!stream_is_bidi(id) && sending_side != is_local(id)) {
    err = tl::unexpected(transport_error(TransportErrorCode::StreamStateError, "frame for the wrong stream half"));
    return nullptr;
  }
  auto it = streams_.find(id);
  if (it != streams_.end()) return it->second.get();
  const std::size_t d = dir_index(id);
  const std::uint64_t count = id / 4 + 1;
  // Below the opened count and without a record: a stream finished and reaped; late frames for it
  // are ignored.
  if (is_local(id)) {
    if (count > next_local_[d])
      err = tl::unexpected(transport_error(TransportErrorCode::StreamStateError, "frame for a stream not opened"));
    return nullptr;
  }
  if (count > local_max_streams_[d]) {
    err = tl::unexpected(transport_error(TransportErrorCode::StreamLimitError, "stream beyond the stream limit"));
    return nullptr;
  }
  if (count <= peer_opened_[d]) return nullptr;
  for (std::uint64_t n = peer_opened_[d]; n < count; ++n) {
    const std::uint64_t sid = n * 4 + (id & 3);
    auto st = std::make_unique<Stream>(config_.stream_receive_window);
    st->can_send = stream_is_bidi(sid);
    if (peer_params_) st->credit.raise(peer_params_->initial_max_stream_data_bidi_local);
    streams_.emplace(sid, std::move(st));
    incoming_[d].push_back(sid);
  }
  peer_opened_[d] = count;
  return streams_.at(id).get();
}

tl::expected<void, TransportError> Connection::on_stream(const StreamFrame& f) {
  tl::expected<void, TransportError> err;
  Stream* st = stream_for_peer_frame(f.stream_id, false, err);
  if (!err) return err;
  if (!st) return {};
  const std::uint64_t end = f.offset + f.data.size();
  if (auto r = st->window.on_received(end); !r) return r;
  const std::uint64_t before = st->recv.highest();
  if (auto r = st->recv.insert(f.offset, f.data, f.fin); !r) return tl::unexpected(r.error());
  if (st->recv.highest() > before) {
    if (auto r = conn_recv_.on_received_bytes(st->recv.highest() - before); !r) return r;
  }
  if (st->recv_released && st->recv.final_size()) reap_stream_if_done(f.stream_id);
  return {};
}

void Connection::discard_space(std::size_t space) {
  Space& s = *spaces_[space];
  KESTRUNE_ASSERT(space != kApp, "the application space is never discarded while the connection lives");
  if (s.discarded) return;
  for (const SentPacket& p : s.sent.discard_all())
    if (p.in_flight) primary().congestion().on_packet_removed(p.size);
  s.discarded = true;
  s.rx.reset();
  s.tx.reset();
  primary().pto_count = 0;
}

void Connection::fail(TransportError err, Instant now) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining) return;
  close_reason_ = CloseReason{CloseReason::Kind::TransportError, static_cast<std::uint64_t>(err.code), err.frame_type,
                              err.reason};
  close_frame_ = ConnectionCloseFrame{false, static_cast<std::uint64_t>(err.code), err.frame_type, {}};
  close_frame_pending_ = true;
  state_ = ConnectionState::Closing;
  closing_until_ = now + pto_duration(kApp) * 3;
}

void Connection::close(std::uint64_t code, std::string reason, Instant now) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining || state_ == ConnectionState::Closing)
    return;
  close_reason_ = CloseReason{CloseReason::Kind::LocallyClosed, code, 0, reason};
  close_frame_reason_ = std::move(reason);
  // Before the handshake is done the peer may not have 1-RTT keys: the application close travels as a
  // transport close without details there.
  close_frame_ = ConnectionCloseFrame{true, code, 0, {}};
  close_frame_pending_ = true;
  state_ = ConnectionState::Closing;
  closing_until_ = now + pto_duration(kApp) * 3;
}

void Connection::enter_closed(CloseReason reason) {
  if (!close_reason_) close_reason_ = std::move(reason);
  state_ = ConnectionState::Closed;
}

// ---------------------------------------------------------------------------------------------
// Timers

Duration Connection::pto_duration(std::size_t space, PathId path_id, bool ack_held_back) const {
  const Path& path = *paths_.at(space == kApp ? path_id : 0);
  Duration d = path.rtt().pto_base();
  if (space == kApp && handshake_confirmed_ && ack_held_back)
    d += std::chrono::milliseconds(peer_params_ ? static_cast<std::int64_t>(peer_params_->max_ack_delay_ms) : 25);
  return d * (1u << std::min<std::uint32_t>(path.pto_count, 16));
}

Duration Connection::pto_duration(std::size_t space) const {
  if (space != kApp) return pto_duration(space, 0);
  // What outlives packets in flight (closing, old keys) waits for the slowest path.
  Duration d = pto_duration(kApp, 0);
  for (const auto& [id, p] : paths_)
    if (!p->discarded()) d = std::max(d, pto_duration(kApp, id));
  return d;
}

std::optional<Connection::RecoveryTimer> Connection::loss_or_pto_deadline() const {
  std::optional<RecoveryTimer> best;
  auto consider = [&](Instant at, bool pto, std::size_t space, PathId path) {
    if (!best || at < best->at) best = RecoveryTimer{at, pto, space, path};
  };
  for (std::size_t i = 0; i < kApp; ++i) {
    const Space& s = *spaces_[i];
    if (s.discarded) continue;
    if (auto t = s.sent.loss_time()) consider(*t, false, i, 0);
  }
  for (const auto& [id, p] : paths_) {
    const Space* s = find_app_space(id);
    if (!s || spaces_[kApp]->discarded) continue;
    if (auto t = s->sent.loss_time()) consider(*t, false, kApp, id);
  }
  if (best) return best;
  // No probe timeout while the path may not send a probe: towards an address whose amplification
  // allowance is used up it waits for more to arrive from there (which runs the timers again); armed,
  // its past deadline would only make the owner spin, a step of backoff per turn.
  auto may_probe = [](const Path& p) { return p.amplification_allowance() >= 64; };
  for (std::size_t i = 0; i < kApp; ++i) {
    const Space& s = *spaces_[i];
    if (s.discarded || !s.tx || !may_probe(*paths_.at(0))) continue;
    std::optional<Instant> base;
    if (s.sent.ack_eliciting_in_flight() > 0) base = s.sent.last_ack_eliciting_time();
    // Before the handshake completes a client keeps probing so the server can unblock.
    else if (side_ == Side::Client && state_ == ConnectionState::Handshaking)
      base = last_ack_eliciting_sent_;
    if (base) consider(*base + pto_duration(i), true, i, 0);
  }
  if (!handshake_confirmed_ || !spaces_[kApp]->tx) return best;
  for (const auto& [id, p] : paths_) {
    const Space* s = find_app_space(id);
    if (!s || s->sent.ack_eliciting_in_flight() == 0 || !may_probe(*p)) continue;
    // A receiver acknowledges the second of two ack-eliciting packets, and one beyond a gap, at once
    // (RFC 9000 13.2.1-2). With two sent beyond the largest acknowledged it holds an ACK back only
    // when all but one of them were lost, and then the probe arrives beyond a gap and is answered
    // at once: the timeout need not wait out the peer's max_ack_delay. On a short round trip that
    // delay is nearly all of the timeout, and a lost ACK at the end of a small window cost all of it.
    consider(*s->sent.last_ack_eliciting_time() + pto_duration(kApp, id, !s->sent.two_eliciting_beyond_largest_acked()),
             true, kApp, id);
  }
  return best;
}

std::optional<Instant> Connection::next_deadline() const {
  if (state_ == ConnectionState::Closed) return std::nullopt;
  if (state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) return closing_until_;
  std::optional<Instant> best = last_activity_ + idle_timeout_;
  auto take = [&](std::optional<Instant> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  if (side_ == Side::Server && state_ == ConnectionState::Handshaking) take(created_ + config_.handshake_timeout);
  if (auto t = loss_or_pto_deadline()) take(t->at);
  // An ACK towards an address that used up its amplification allowance cannot go before more
  // arrives from there (which polls again): its deadline would only spin the caller.
  auto can_ack = [](const Path& p) { return p.validated() || p.amplification_allowance() >= 64; };
  if (can_ack(*paths_.at(0)))
    for (std::size_t i = 0; i < kApp; ++i)
      if (!spaces_[i]->discarded && spaces_[i]->tx) take(spaces_[i]->acks.ack_deadline());
  if (spaces_[kApp]->tx)
    for (const auto& [id, p] : paths_)
      if (const Space* s = find_app_space(id); s && can_ack(*p)) take(s->acks.ack_deadline());
  if (config_.keep_alive && state_ == ConnectionState::Established) take(last_ack_eliciting_sent_ + *config_.keep_alive);
  for (const auto& [id, p] : paths_)
    if (!p->discarded()) take(p->pacing_until);
  if (state_ == ConnectionState::Established)
    for (const auto& [id, p] : paths_)
      if (!p->discarded() && !p->abandoned()) take(p->mtu.next_timer());
  take(path_deadline());
  take(rx_prev_until_);
  return best;
}

void Connection::on_timeout(Instant now) {
  if (state_ == ConnectionState::Closed) return;
  if (state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) {
    if (closing_until_ && now >= *closing_until_) state_ = ConnectionState::Closed;
    return;
  }
  if (now >= last_activity_ + idle_timeout_) {
    enter_closed(CloseReason{CloseReason::Kind::TimedOut, 0, 0, "idle timeout"});
    state_ = ConnectionState::Closed;
    return;
  }
  if (side_ == Side::Server && state_ == ConnectionState::Handshaking && now >= created_ + config_.handshake_timeout) {
    enter_closed(CloseReason{CloseReason::Kind::TimedOut, 0, 0, "handshake timeout"});
    return;
  }
  for (auto& [id, p] : paths_)
    if (p->pacing_until && now >= *p->pacing_until) p->pacing_until.reset();
  on_path_timers(now);
  if (state_ != ConnectionState::Established && state_ != ConnectionState::Handshaking) return;
  if (rx_prev_until_ && now >= *rx_prev_until_) {
    rx_prev_.reset();
    rx_prev_until_.reset();
  }
  if (config_.keep_alive && state_ == ConnectionState::Established && now >= last_ack_eliciting_sent_ + *config_.keep_alive)
    ping_pending_ = true;
  auto timer = loss_or_pto_deadline();
  if (!timer || now < timer->at) return;
  Space& s = timer->space == kApp ? app_space(timer->path) : *spaces_[timer->space];
  Path& path = *paths_.at(timer->space == kApp ? timer->path : 0);
  if (!timer->pto) {
    auto lost = s.sent.detect_lost(now, path.rtt());
    on_lost(timer->space, timer->path, lost, now);
    return;
  }
  ++path.pto_count;
  ++path.counters().probe_timeouts;
  path.ecn.on_probe_timeout();
  // Two probes in the application space: one lost probe then does not cost another timeout, and a
  // receiver that acknowledges every second packet answers them at once instead of after its delay.
  s.probe = timer->space == kApp ? 2 : 1;
  // Probes carry stream data that waits to be sent (new, or declared lost) when there is any: the
  // usual cause of a timeout is a lost ACK, and the peer has the old data already. Otherwise they
  // carry the oldest unacknowledged data again; the packets stay in flight. With several paths the
  // data may then go out on another one.
  if (timer->space == kApp && stream_data_sendable()) return;
  for (const SentPacket* p : s.sent.oldest_unacked(2)) {
    for (const SentItem& item : p->items) {
      if (auto* d = std::get_if<SentStreamData>(&item)) {
        auto it = streams_.find(d->stream_id);
        if (it != streams_.end() && it->second->can_send) it->second->send.on_lost(d->offset, d->length, d->fin);
      } else if (auto* c = std::get_if<SentCryptoData>(&item)) {
        spaces_[timer->space]->crypto_tx.on_lost(c->offset, c->length, false);
      }
    }
  }
  // A client that is still shaking hands also probes Handshake when it has keys for it.
  if (side_ == Side::Client && timer->space == kInitial && spaces_[kHandshake]->tx) spaces_[kHandshake]->probe = 1;
}

// ---------------------------------------------------------------------------------------------
// Streams

std::optional<std::uint64_t> Connection::open_stream(bool bidi) {
  const std::size_t d = bidi ? 0 : 1;
  if (state_ != ConnectionState::Established && state_ != ConnectionState::Handshaking) return std::nullopt;
  if (next_local_[d] >= peer_max_streams_[d]) return std::nullopt;
  const std::uint64_t id = next_local_[d]++ * 4 + (side_ == Side::Client ? 0 : 1) + (bidi ? 0 : 2);
  auto st = std::make_unique<Stream>(config_.stream_receive_window);
  st->can_recv = bidi;
  if (peer_params_)
    st->credit.raise(bidi ? peer_params_->initial_max_stream_data_bidi_remote : peer_params_->initial_max_stream_data_uni);
  streams_.emplace(id, std::move(st));
  return id;
}

std::optional<std::uint64_t> Connection::accept_stream(bool bidi) {
  auto& q = incoming_[bidi ? 0 : 1];
  if (q.empty()) return std::nullopt;
  const std::uint64_t id = q.front();
  q.pop_front();
  return id;
}

bool Connection::write(std::uint64_t stream, ByteSpan data) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second->can_send || it->second->send.finished()) return false;
  it->second->send.write(data);
  return true;
}

bool Connection::write_shared(std::uint64_t stream, SharedBytes buffer, ByteSpan data) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second->can_send || it->second->send.finished()) return false;
  it->second->send.write_shared(std::move(buffer), data);
  return true;
}

bool Connection::finish(std::uint64_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second->can_send) return false;
  it->second->send.finish();
  return true;
}

std::uint64_t Connection::send_buffered(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return 0;
  return it->second->send.written() - it->second->credit.used();
}

std::uint64_t Connection::send_unacked() const {
  std::uint64_t n = 0;
  for (const auto& [id, st] : streams_)
    if (st->can_send) n += st->send.unacked();
  return n;
}

std::uint64_t Connection::send_unsent() const {
  std::uint64_t n = 0;
  for (const auto& [id, st] : streams_)
    if (st->can_send && st->send.written() > st->credit.used()) n += st->send.written() - st->credit.used();
  return n;
}

std::uint64_t Connection::received_unread() const {
  std::uint64_t n = datagram_rx_.bytes();
  for (const auto& [id, st] : streams_) n += st->recv.held();
  return n;
}

std::size_t Connection::read(std::uint64_t stream, Bytes& out, std::size_t max) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return 0;
  Stream& st = *it->second;
  const std::size_t n = st.recv.read(out, max);
  on_stream_read(stream, st, n);
  return n;
}

std::size_t Connection::read_into_deferred(std::uint64_t stream, std::span<std::uint8_t> out,
                                          std::vector<RecvStreamBuffer::Piece>& pieces) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return 0;
  Stream& st = *it->second;
  const std::size_t n = st.recv.read_into_deferred(out, pieces);
  on_stream_read(stream, st, n);
  return n;
}

void Connection::give_back(std::uint64_t stream, std::vector<RecvStreamBuffer::Piece>& pieces) {
  if (pieces.empty()) return;
  auto it = streams_.find(stream);
  if (it == streams_.end()) {
    pieces.clear();
    return;
  }
  it->second->recv.give_back(pieces);
}

void Connection::on_stream_read(std::uint64_t stream, Stream& st, std::size_t n) {
  if (n == 0 && !st.recv.finished()) return;
  st.window.on_consumed(n);
  conn_recv_.on_consumed(n);
  if (!st.recv.finished()) {
    if (auto limit = st.window.take_update()) control_.push_back(encode_frame(MaxStreamDataFrame{stream, *limit}));
  } else if (!is_local(stream)) {
    count_closed_peer_stream(stream, st);
  }
  if (auto limit = conn_recv_.take_update()) control_.push_back(encode_frame(MaxDataFrame{*limit}));
}

void Connection::count_closed_peer_stream(std::uint64_t stream, Stream& st) {
  // A finished peer stream makes room for another one.
  if (st.closed_counted) return;
  st.closed_counted = true;
  const std::size_t d = dir_index(stream);
  ++peer_closed_[d];
  local_max_streams_[d] = peer_closed_[d] + (d == 0 ? config_.max_concurrent_bidi_streams
                                                    : config_.max_concurrent_uni_streams);
  control_.push_back(encode_frame(MaxStreamsFrame{d == 0, local_max_streams_[d]}));
}

void Connection::release_send(std::uint64_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second->send_released = true;
  reap_stream_if_done(stream);
}

void Connection::release_recv(std::uint64_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  it->second->recv_released = true;
  // Nobody reads it any more: what came and what comes is dropped at once (flow control still
  // counts it), so a released stream holds nothing while its peer goes on to the end.
  it->second->recv.discard();
  reap_stream_if_done(stream);
}

void Connection::reap_stream_if_done(std::uint64_t stream) {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return;
  const Stream& st = *it->second;
  const bool sends = stream_is_bidi(stream) || is_local(stream);
  const bool receives = stream_is_bidi(stream) || !is_local(stream);
  // Sending: everything and the FIN acknowledged, or our reset acknowledged; nothing goes out again.
  if (sends && !(st.send_released && (st.reset_acked || st.send.all_acked()))) return;
  // Receiving: the final size is known (by a FIN or the peer's reset), so the connection's flow
  // control has counted the whole stream; what the application did not read it does not want.
  if (receives && !(st.recv_released && st.recv.final_size())) return;
  // A peer's stream ended without being read to its end (reset, or stopped by us) makes room now.
  if (!is_local(stream)) count_closed_peer_stream(stream, *it->second);
  streams_.erase(it);
}

void Connection::on_control_acked(const Bytes& encoded) {
  // Of the acknowledged control frames only these end something: our reset of a stream, and our
  // retirements of the peer's connection ids.
  WireReader peek(encoded);
  const std::uint64_t type = peek.varint().value_or(frame_type::kPadding);
  if (type != frame_type::kResetStream && type != frame_type::kRetireConnectionId &&
      type != frame_type::kPathRetireConnectionId)
    return;
  WireReader r(encoded);
  auto f = parse_frame(r);
  if (!f) return;
  if (const auto* reset = std::get_if<ResetStreamFrame>(&f->frame)) {
    auto it = streams_.find(reset->stream_id);
    if (it == streams_.end()) return;
    it->second->reset_acked = true;
    if (it->second->send_released) reap_stream_if_done(reset->stream_id);
  } else if (const auto* retire = std::get_if<RetireConnectionIdFrame>(&f->frame)) {
    remote_cids_.on_retirement_acked(0, retire->sequence);
  } else if (const auto* path_retire = std::get_if<PathRetireConnectionIdFrame>(&f->frame)) {
    remote_cids_.on_retirement_acked(path_retire->path_id, path_retire->sequence);
  }
}

std::size_t Connection::connection_ids_wanted() const {
  if (state_ != ConnectionState::Established || !peer_params_) return 0;
  const std::uint64_t target = std::min<std::uint64_t>(peer_params_->active_connection_id_limit, kMaxIssuedIds);
  const std::size_t active = local_cids_.active(0);
  return active < target ? static_cast<std::size_t>(target - active) : 0;
}

void Connection::issue_connection_id(const ConnectionId& cid, const StatelessResetToken& reset_token) {
  const IssuedConnectionId id = local_cids_.issue(0, cid, reset_token);
  control_.push_back(encode_frame(NewConnectionIdFrame{id.sequence, 0, cid, reset_token}));
}

std::optional<std::size_t> Connection::max_datagram_payload() const {
  if (!peer_params_ || peer_params_->max_datagram_frame_size == 0) return std::nullopt;
  // One short-header packet: first byte, the peer's id, the longest packet number, and the tag.
  const std::size_t dcid = remote_cids_.current(0) ? remote_cids_.current(0)->size() : 20;
  const std::size_t packet = static_cast<std::size_t>(config_.max_datagram_size);
  const std::size_t overhead = 1 + dcid + 4 + crypto::kTagSize;
  if (packet <= overhead) return std::nullopt;
  const std::uint64_t limit = std::min<std::uint64_t>(peer_params_->max_datagram_frame_size, packet - overhead);
  // The largest payload n with 1 (type) + varint_size(n) + n <= limit.
  if (limit < 2) return std::nullopt;
  std::uint64_t n = limit - 1 - varint_size(limit);
  while (1 + varint_size(n + 1) + n + 1 <= limit) ++n;
  return static_cast<std::size_t>(n);
}

tl::expected<void, DatagramError> Connection::send_datagram(Bytes data) {
  if (state_ == ConnectionState::Closing || state_ == ConnectionState::Draining || state_ == ConnectionState::Closed)
    return tl::unexpected(DatagramError::Closed);
  const auto max = max_datagram_payload();
  if (!max) return tl::unexpected(DatagramError::NotSupported);
  if (data.size() > *max || !datagram_tx_.push(std::move(data))) return tl::unexpected(DatagramError::TooLarge);
  return {};
}

std::optional<Bytes> Connection::recv_datagram() { return datagram_rx_.pop(); }

bool Connection::read_finished(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second->recv.finished();
}

bool Connection::stream_readable(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second->recv.has_readable();
}

bool Connection::stream_readable_at_least(std::uint64_t stream, std::size_t n) const {
  auto it = streams_.find(stream);
  if (it == streams_.end()) return false;
  const std::uint64_t window = std::min(config_.stream_receive_window, config_.connection_receive_window);
  const std::uint64_t want = std::min<std::uint64_t>(n, std::max<std::uint64_t>(1, window / 2));
  return it->second->recv.readable_at_least(static_cast<std::size_t>(want));
}

bool Connection::all_acked(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && it->second->send.all_acked();
}

bool Connection::reset_stream(std::uint64_t stream, std::uint64_t code) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || (!stream_is_bidi(stream) && !is_local(stream))) return false;
  Stream& st = *it->second;
  if (!st.can_send) return true;  // already reset (by us or on the peer's request)
  st.can_send = false;
  st.send.abandon();
  ++send_progress_;
  control_.push_back(encode_frame(ResetStreamFrame{stream, code, st.credit.used()}));
  return true;
}

bool Connection::stop_sending(std::uint64_t stream, std::uint64_t code) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || !it->second->can_recv) return false;
  Stream& st = *it->second;
  if (st.recv_stopped || st.recv.finished() || st.reset_code) return true;
  st.recv_stopped = true;
  control_.push_back(encode_frame(StopSendingFrame{stream, code}));
  return true;
}

std::optional<std::uint64_t> Connection::stream_stopped(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? std::nullopt : it->second->stopped_code;
}

std::optional<std::uint64_t> Connection::stream_reset(std::uint64_t stream) const {
  auto it = streams_.find(stream);
  return it == streams_.end() ? std::nullopt : it->second->reset_code;
}

void Connection::close_transport(TransportErrorCode code, std::string reason, Instant now) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining || state_ == ConnectionState::Closing)
    return;
  fail(transport_error(code, reason), now);
  close_frame_reason_ = reason;  // the peer is told why
  close_reason_ = CloseReason{CloseReason::Kind::LocallyClosed, static_cast<std::uint64_t>(code), 0, std::move(reason)};
}

void Connection::abandon() {
  enter_closed(CloseReason{CloseReason::Kind::LocallyClosed, 0, 0, "abandoned"});
}

// ---------------------------------------------------------------------------------------------
// Sending

bool Connection::space_wants_to_send(std::size_t space, PathId path_id, Instant now, bool data_path) const {
  const Space& keys = *spaces_[space];
  if (keys.discarded || !keys.tx) return false;
  const Space* found = space == kApp ? find_app_space(path_id) : &keys;
  if (!found) return false;
  const Space& s = *found;
  if (close_frame_pending_) return true;
  if (state_ == ConnectionState::Closing || state_ == ConnectionState::Draining) return false;
  if (s.probe) return true;
  if (space != kApp) {
    if (s.crypto_tx.has_pending()) return true;
    auto d = s.acks.ack_deadline();
    return d && *d <= now;
  }
  // A sender's usual answer first: stream data may go. The reasons below only add to it.
  if (data_path && state_ == ConnectionState::Established && stream_wants_to_send()) return true;
  if (observation_due(*paths_.at(path_id))) return true;
  // Acknowledgements of every path ride on whichever path sends.
  for (const auto& [id, p] : paths_) {
    const Space* a = find_app_space(id);
    if (!a) continue;
    if (auto d = a->acks.ack_deadline(); (d && *d <= now) || a->acks.repeat_due()) return true;
  }
  if (paths_.at(path_id)->ping_pending) return true;
  if (!data_path) return false;
  if (keys.crypto_tx.has_pending()) return true;
  if (!control_.empty() || handshake_done_pending_ || ping_pending_) return true;
  if (state_ != ConnectionState::Established) return false;
  return !datagram_tx_.empty();
}

bool Connection::stream_wants_to_send() const {
  for (const auto& [id, st] : streams_)
    if (st->can_send && st->send.has_pending()) {
      auto off = st->send.pending_offset();
      // Sendable when there is credit, or when only a bare FIN or retransmission waits.
      if (*off < st->credit.limit() || (*off == st->send.written() && st->send.finished())) return true;
      if (*off < st->credit.used()) return true;
    }
  return false;
}

bool Connection::stream_data_sendable() const {
  if (state_ != ConnectionState::Established) return false;
  for (const auto& [id, st] : streams_) {
    if (!st->can_send || !st->send.has_pending()) continue;
    const std::uint64_t off = *st->send.pending_offset();
    if (off < st->credit.used()) return true;  // a retransmission, paid for already
    if (off < st->credit.limit() && conn_send_.available() > 0) return true;
    if (off == st->send.written() && st->send.finished()) return true;  // a bare FIN
  }
  return false;
}

std::uint64_t Connection::datagram_limit(const Path& path) const {
  // After two probe timeouts in a row the path may have stopped carrying large datagrams: probe
  // with the base size until something is acknowledged.
  std::uint64_t limit = path.pto_count >= 2 ? path.mtu.base() : path.mtu.current();
  // Anti-amplification: towards an address that is not validated, at most three times what it sent.
  if (!path.validated()) limit = std::min(limit, path.amplification_allowance());
  return limit;
}

bool Connection::poll_packets(Instant now, PathId path_id, bool data_path, Bytes& out) {
  if (state_ == ConnectionState::Closed || state_ == ConnectionState::Draining) return false;
  if (!peer_cid_known_ && side_ == Side::Server) return false;
  bool any = false;
  bool has_initial = false;
  std::size_t last = 0;
  // Initial and Handshake packets only travel on path 0.
  const std::size_t first = path_id == 0 ? kInitial : kApp;
  bool wants[3] = {false, false, false};
  for (std::size_t i = first; i < 3; ++i) {
    if (space_wants_to_send(i, path_id, now, data_path)) {
      wants[i] = true;
      any = true;
      last = i;
      if (i == kInitial) has_initial = true;
    }
  }
  if (!any) return false;
  Path& path = *paths_.at(path_id);
  const std::uint64_t limit = datagram_limit(path);
  if (!path.validated() && limit < 64) return false;
  const bool probing = (path_id == 0 && (spaces_[kInitial]->probe || spaces_[kHandshake]->probe)) ||
                       app_space(path_id).probe;
  // Congestion control and pacing gate ack-eliciting data; ACKs, probes and the close go regardless.
  CongestionController& cc = path.congestion();
  bool data_allowed =
      probing || close_frame_pending_ || (data_path && cc.available() >= config_.max_datagram_size);
  if (data_allowed && !probing && !close_frame_pending_ && state_ == ConnectionState::Established) {
    const Instant at = cc.next_send_time(now, path.rtt().smoothed(), config_.max_datagram_size);
    if (at > now) {
      path.pacing_until = at;
      data_allowed = false;
    }
  }
  if (!data_allowed && !path.ping_pending) {
    bool ack_due = false;
    for (std::size_t i = first; i < kApp; ++i) {
      const Space& s = *spaces_[i];
      if (!s.discarded && s.tx && s.acks.ack_deadline() && *s.acks.ack_deadline() <= now) ack_due = true;
    }
    if (spaces_[kApp]->tx)
      for (const auto& [id, p] : paths_)
        if (const Space* a = find_app_space(id);
            a && ((a->acks.ack_deadline() && *a->acks.ack_deadline() <= now) || a->acks.repeat_due()))
          ack_due = true;
    if (!ack_due) return false;
  }
  const std::size_t base = out.size();  // the datagram starts here
  out.reserve(base + static_cast<std::size_t>(limit));  // appended to byte by byte: grow it once
  datagram_ecn_ = path.ecn.codepoint();
  const bool pad = has_initial && (side_ == Side::Client || spaces_[kInitial]->crypto_tx.has_pending() ||
                                   spaces_[kInitial]->probe);
  for (std::size_t i = first; i <= last; ++i) {
    // Building one space's packet never gives a later space something to send: only the spaces that
    // wanted to send above are asked again once an earlier one built a packet (their wish may have
    // been met meanwhile); nothing changes before the first is built.
    if (!wants[i] || (out.size() != base && !space_wants_to_send(i, path_id, now, data_path))) continue;
    if (out.size() - base + 64 > limit) break;
    const std::size_t budget = static_cast<std::size_t>(limit) - (out.size() - base);
    build_packet(out, i, path_id, budget, pad && i == last, data_allowed, now);
  }
  if (out.size() == base) return false;
  path.on_datagram_sent(out.size() - base);
  if (close_frame_pending_ && (state_ == ConnectionState::Closing)) {
    close_frame_pending_ = false;
    close_sent_ = true;
  }
  return true;
}

std::size_t Connection::build_packet(Bytes& out, std::size_t space, PathId path_id, std::size_t budget, bool pad,
                                     bool data_allowed, Instant now) {
  if (space != kApp) path_id = 0;
  Space& keys = *spaces_[space];
  Space& s = space == kApp ? app_space(path_id) : keys;
  Path& path = *paths_.at(path_id);
  const std::size_t start = out.size();
  const std::uint64_t pn = s.sent.next_pn();
  const std::size_t pn_len = packet_number_length(pn, s.sent.largest_acked());
  const ConnectionId* current_dcid = remote_cids_.find_current(path_id);
  const ConnectionId& dcid = current_dcid ? *current_dcid : kNoConnectionId;
  WireWriter w(out);
  LongHeaderLayout layout{};
  std::size_t pn_offset;
  if (space == kApp) {
    pn_offset = write_short_header(w, dcid, key_phase_, false, pn & 0xffffffff, pn_len);
  } else {
    const ByteSpan token = space == kInitial && side_ == Side::Client ? ByteSpan(initial_token_) : ByteSpan{};
    layout = write_long_header(w, space == kInitial ? PacketType::Initial : PacketType::Handshake, kVersion1, dcid,
                               local_cid_, token, pn & 0xffffffff, pn_len);
    pn_offset = layout.pn_offset;
  }
  const std::size_t header_size = out.size() - start;
  if (budget < header_size + crypto::kTagSize + 8) {
    out.resize(start);
    return 0;
  }
  const std::size_t payload_limit = start + budget - crypto::kTagSize;
  SentPacket record;
  // Whether the record holds an item other than an ACK (kept as items are added).
  bool eliciting = false;
  if (!spare_items_.empty()) {
    record.items = std::move(spare_items_.back());
    spare_items_.pop_back();
  }
  record.pn = pn;
  record.time_sent = now;
  auto room = [&]() -> std::size_t { return out.size() < payload_limit ? payload_limit - out.size() : 0; };

  if (close_frame_pending_ && close_frame_) {
    ConnectionCloseFrame f = *close_frame_;
    std::string reason = close_frame_reason_.substr(0, 100);
    if (f.application && space != kApp) {
      f = ConnectionCloseFrame{false, static_cast<std::uint64_t>(TransportErrorCode::ApplicationError), 0, {}};
    } else {
      f.reason = ByteSpan(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    }
    encode_frame(w, f);
  } else {
    const bool window = s.probe || data_allowed;
    if (space != kApp) {
      if (s.acks.largest_received() && (s.acks.has_news() || s.acks.ack_deadline())) {
        AckFrame ack = s.acks.build(now, 3, 32);
        encode_frame(w, ack);
        record.items.push_back(SentAck{ack.largest(), 0});
        s.acks.on_ack_sent();
      }
    } else {
      write_acks(w, record, room(), now);
      // The address we see the peer at, on the path it is about (it is a probing frame).
      if (observation_due(path) && room() > 32) {
        const Bytes f = encode_frame(ObservedAddressFrame{observed_sequence_++, path.network().remote});
        w.bytes(f);
        record.items.push_back(SentControl{f});
        eliciting = true;
        path.observation_sent = path.network().remote;
      }
    }
    if (window) {
      if (space == kApp && handshake_done_pending_ && room() > 1) {
        encode_frame(w, HandshakeDoneFrame{});
        record.items.push_back(SentControl{encode_frame(HandshakeDoneFrame{})});
        eliciting = true;
        handshake_done_pending_ = false;
      }
      if (space == kApp) {
        for (const auto& [retired_path, seq] : remote_cids_.take_retirements()) {
          if (retired_path == 0 && !multipath()) control_.push_back(encode_frame(RetireConnectionIdFrame{seq}));
          else control_.push_back(encode_frame(PathRetireConnectionIdFrame{retired_path, seq}));
        }
        while (!control_.empty() && control_.front().size() <= room()) {
          w.bytes(control_.front());
          record.items.push_back(SentControl{std::move(control_.front())});
          eliciting = true;
          control_.pop_front();
        }
      }
      if (space == kApp && state_ == ConnectionState::Established) {
        // Datagrams go before stream data: they are the latency-sensitive ones. Each fits an empty
        // packet (checked when queued), so the queue never blocks on its head for long.
        while (const Bytes* d = datagram_tx_.front()) {
          if (1 + varint_size(d->size()) + d->size() > room()) break;
          encode_frame(w, DatagramFrame{*d});
          record.items.push_back(SentControl{});
          eliciting = true;
          datagram_tx_.pop();
        }
      }
      while (keys.crypto_tx.has_pending() && room() > 16) {
        auto chunk = keys.crypto_tx.emit(room() - 16, kMaxVarint);
        if (!chunk) break;
        encode_frame(w, CryptoFrame{chunk->offset, chunk->data});
        record.items.push_back(SentCryptoData{chunk->offset, chunk->data.size()});
        eliciting = true;
      }
      if (space == kApp && state_ == ConnectionState::Established) {
        for (auto& [id, st] : streams_) {
          if (!st->can_send) continue;
          while (st->send.has_pending() && room() > 24) {
            auto off = *st->send.pending_offset();
            // New bytes need stream and connection credit; retransmissions were paid for already.
            std::uint64_t limit = st->credit.limit();
            const bool fresh = off >= st->credit.used();
            if (fresh) limit = std::min(limit, st->credit.used() + conn_send_.available());
            const std::size_t max = room() - stream_frame_header_size(id, off, room());
            auto chunk = st->send.emit(max, limit);
            if (!chunk) break;
            const std::uint64_t end = chunk->offset + chunk->data.size();
            if (end > st->credit.used()) {
              const std::uint64_t fresh_bytes = end - st->credit.used();
              st->credit.consume(fresh_bytes);
              conn_send_.consume(fresh_bytes);
              ++send_progress_;
            }
            encode_stream_frame_header(w, id, chunk->offset, chunk->data.size(), chunk->fin);
            // Copied in, so the payload is sealed in place in one piece: cheaper than sealing it
            // gathered from the send buffer over a zeroed gap.
            w.bytes(chunk->data);
            record.items.push_back(SentStreamData{id, chunk->offset, chunk->data.size(), chunk->fin});
            eliciting = true;
          }
          if (st->send.has_pending() && room() > 16) {
            if (auto blocked = st->credit.take_blocked()) encode_frame(w, StreamDataBlockedFrame{id, *blocked});
          }
        }
        if (room() > 16)
          if (auto blocked = conn_send_.take_blocked()) encode_frame(w, DataBlockedFrame{*blocked});
      }
      if ((s.probe || (space == kApp && ping_pending_)) && !eliciting && room() > 1) {
        encode_frame(w, PingFrame{});
        record.items.push_back(SentControl{});
        eliciting = true;
      }
      if (space == kApp) ping_pending_ = false;
      if (s.probe > 0) --s.probe;
    }
    // A ping asked for on this path (keep-alive, or the application's) goes even without data.
    if (space == kApp && path.ping_pending) {
      if (!eliciting && room() > 1) {
        encode_frame(w, PingFrame{});
        record.items.push_back(SentControl{});
        eliciting = true;
      }
      path.ping_pending = false;
    }
  }
  // Padding: to the full datagram when asked, and always enough for the header-protection sample.
  std::size_t min_end = pn_offset + kMinProtectedAfterPn - crypto::kTagSize;
  if (pad) min_end = std::max(min_end, payload_limit);
  if (out.size() < min_end) out.resize(min_end, 0);
  if (out.size() == start + header_size) {
    out.resize(start);
    return 0;
  }
  if (space != kApp) finish_long_header(out, layout, crypto::kTagSize);
  if (deferred_seals_ && space == kApp) {
    out.resize(out.size() + crypto::kTagSize);
    deferred_seals_->push_back(DeferredSeal{keys.tx->off_thread_sealer(), pn, path_id,
                                            static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(out.size()),
                                            static_cast<std::uint16_t>(pn_offset - start),
                                            static_cast<std::uint8_t>(pn_len)});
  } else {
    seal_packet(out, start, pn_offset, pn_len, pn, *keys.tx, path_id);
  }
  record.size = out.size() - start;
  record.ack_eliciting = eliciting || close_frame_pending_;
  if (close_frame_pending_) record.ack_eliciting = false;
  record.in_flight = record.ack_eliciting || pad;
  record.ecn_marked = datagram_ecn_ == Ecn::Ect0;
  path.ecn.on_sent(record.ecn_marked);
  if (record.ack_eliciting) {
    last_ack_eliciting_sent_ = now;
    path.last_ack_eliciting_sent = now;
    // The first ack-eliciting packet after a receipt restarts the idle timer too; later ones (probes
    // to a peer that went silent) do not, or a vanished peer would keep the connection forever.
    if (!sent_since_receipt_) last_activity_ = std::max(last_activity_, now);
    sent_since_receipt_ = true;
  }
  if (record.in_flight) path.congestion().on_packet_sent(record.size, now);
  ++path.counters().sent_packets;
  s.sent.on_sent(std::move(record));
  // The client discards Initial keys once it sends its first Handshake packet.
  if (side_ == Side::Client && space == kHandshake) discard_space(kInitial);
  return out.size() - start;
}

}  // namespace platform::quic

#include "platform/quic/endpoint.h"

#include <sodium.h>

#include "platform/quic/packet_header.h"
#include "platform/quic/retry.h"

namespace platform::quic {
namespace {

constexpr std::size_t kCidLength = 8;
constexpr std::size_t kMinInitialDatagram = 1200;

TokenAddress token_address(const PeerAddress& p) { return TokenAddress{p.ip, p.port}; }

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
  }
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
  if (!issued && e.routed) return;
  e.routed = true;
  for (const ConnectionId& id : c.local_ids()) routes_[id] = h;
  last_route_.reset();
}

ConnectionHandle Endpoint::connect(const crypto::TlsClientConfig& tls, std::string_view server_name,
                                   PeerAddress remote, Instant now) {
  const ConnectionHandle h = next_handle_++;
  const ConnectionId local = new_cid();
  const ConnectionId initial_dcid = new_cid();
  Bytes token = token_store_->take(server_name).value_or(Bytes{});
  connections_[h] = Entry{
      Connection::client(config_, tls, server_name, local, initial_dcid, now, remote, std::move(token)),
      std::string(server_name)};
  sync_ids(h);
  return h;
}

void Endpoint::receive(PeerAddress from, std::span<std::uint8_t> datagram, Instant now, Ecn ecn,
                       std::optional<IpAddress> local_ip) {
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
      // Every id of ours is kCidLength long: the connection would parse the first header alike.
      c->second.connection->receive(from, datagram, &*header, now, ecn, local_ip);
      after_input(h, now);
    }
    return;
  }
  if (header->type == PacketType::OneRtt) {
    if (datagram.size() >= 21) {
      StatelessResetToken tail{};
      std::copy(datagram.end() - 16, datagram.end(), tail.begin());
      for (auto& [h, e] : connections_) {
        if (e.connection->is_peer_reset_token(tail)) {
          e.connection->receive(from, datagram, now);  // not decryptable: the connection ends as reset
          reap();
          return;
        }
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
  const bool busy = validation_.retry == AddressValidationConfig::Retry::Always ||
                    (validation_.retry == AddressValidationConfig::Retry::WhenBusy &&
                     connections_.size() >= validation_.busy_connections);
  if (!validation.address_validated && busy) {
    const ConnectionId retry_scid = new_cid();
    std::uint8_t r = 0;
    random_(std::span<std::uint8_t>(&r, 1));
    const Bytes token = tokens_.retry_token(token_address(from), header.dcid, retry_scid, now);
    stateless_.push_back({from, build_retry(header.dcid, header.scid, retry_scid, token, r), std::nullopt});
    return;
  }
  const ConnectionHandle h = next_handle_++;
  const ConnectionId local = new_cid();
  const auto reset = reset_key_->reset_token(local.bytes());
  StatelessResetToken t{};
  std::copy(reset.begin(), reset.end(), t.begin());
  auto conn = Connection::server(config_, *server_tls_, local, header.dcid, header.scid, now, t, from, validation);
  connections_[h] = Entry{std::move(conn), {}};
  Entry& entry = connections_[h];
  entry.held = hold_incoming_;
  entry.initial_from = from;
  entry.initial_dcid = header.dcid;
  entry.initial_scid = header.scid;
  entry.address_validated = validation.address_validated || validation.retry_scid.has_value();
  // The client keeps sending to its chosen id until it learns ours: route both.
  routes_[header.dcid] = h;
  last_route_.reset();
  sync_ids(h);
  incoming_.push_back(h);
  connections_.at(h).connection->receive(from, datagram, now, ecn, local_ip);
  after_input(h, now);
}

void Endpoint::after_input(ConnectionHandle h, Instant now) {
  Entry& e = connections_.at(h);
  Connection& c = *e.connection;
  if (c.side() == Side::Client) {
    for (Bytes& token : c.take_new_tokens()) token_store_->insert(e.server_name, std::move(token));
  } else if (!e.token_sent && validation_.send_new_tokens && c.is_established()) {
    e.token_sent = true;
    c.send_new_token(tokens_.new_token(token_address(c.path(0)->network().remote), now));
  }
  sync_ids(h);
}

std::optional<EndpointTransmit> Endpoint::poll_transmit(Instant now) {
  auto t = poll_into_spare(spare_datagram_, [&](Bytes& out) { return poll_transmit_into(now, out); });
  if (!t) return std::nullopt;
  return EndpointTransmit{t->first.destination, std::move(t->second), t->first.src_ip, t->first.ecn};
}

std::optional<TransmitTo> Endpoint::poll_transmit_into(Instant now, Bytes& out) {
  if (!stateless_.empty()) {
    EndpointTransmit t = std::move(stateless_.front());
    stateless_.pop_front();
    out.insert(out.end(), t.contents.begin(), t.contents.end());
    return TransmitTo{t.destination, t.src_ip, t.ecn};
  }
  // Round robin so one busy connection does not starve the others.
  const std::size_t n = connections_.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto it = connections_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>((poll_cursor_ + i) % n));
    if (it->second.held) continue;
    if (auto d = it->second.connection->poll_transmit_into(now, out)) {
      poll_cursor_ = (poll_cursor_ + i + 1) % n;
      return d;
    }
  }
  return std::nullopt;
}

std::optional<Instant> Endpoint::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [h, e] : connections_) {
    auto t = e.connection->next_deadline();
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

void Endpoint::on_timeout(Instant now) {
  for (auto& [h, e] : connections_) {
    auto t = e.connection->next_deadline();
    if (t && *t <= now) {
      e.connection->on_timeout(now);
      after_input(h, now);
    }
  }
  reap();
}

void Endpoint::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.connection->state() != ConnectionState::Closed) {
      ++it;
      continue;
    }
    for (auto r = routes_.begin(); r != routes_.end();) {
      if (r->second == it->first) r = routes_.erase(r);
      else ++r;
    }
    last_route_.reset();
    reaped_.emplace_back(it->first, it->second.connection->close_reason().value_or(CloseReason{}));
    it = connections_.erase(it);
  }
}

std::vector<std::pair<ConnectionHandle, CloseReason>> Endpoint::take_reaped() { return std::exchange(reaped_, {}); }

void Endpoint::handle_network_change(const std::function<bool(const NetworkPath&)>& may_stay, Instant now) {
  for (auto& [h, e] : connections_) {
    e.connection->handle_network_change(may_stay, now);
    sync_ids(h);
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
  return it == connections_.end() ? nullptr : it->second.connection.get();
}

void Endpoint::release(ConnectionHandle h) {
  if (auto it = connections_.find(h); it != connections_.end()) it->second.held = false;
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
  reap();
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

/*
 * Seals and reopens the tokens a client echoes back to show it holds an address. Both makers write
 * kind and issue time into a body, a Retry adds two connection ids, and `key_` seals it; `open`
 * reverses this. The address is not in the body but goes in as associated data, so `open` must be
 * given the same one. No per-token state is kept here.
 */
#include "platform/quic/address_token.h"

namespace platform::quic {
namespace {

// Sealing and opening must build identical bytes here, or the token does not open.
Bytes associated_data(AddressToken::Kind kind, const TokenAddress& a) {
  Bytes ad;
  WireWriter w(ad);
  w.u8(static_cast<std::uint8_t>(kind));
  w.bytes(a.ip);
  if (kind == AddressToken::Kind::Retry) w.u16(a.port);
  return ad;
}

std::uint64_t to_wire(Instant t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return static_cast<std::uint64_t>(ms);
}

// One length byte, then the id: 8 bytes of id take 9, an empty id a single 0.
void write_cid(WireWriter& w, const ConnectionId& id) {
  w.u8(static_cast<std::uint8_t>(id.size()));
  w.bytes(id.bytes());
}

std::optional<ConnectionId> read_cid(WireReader& r) {
  auto len = r.u8();
  if (!len) return std::nullopt;
  auto bytes = r.bytes(*len);
  if (!bytes) return std::nullopt;
  return ConnectionId::from(*bytes);
}

}  // namespace

Bytes AddressTokens::retry_token(const TokenAddress& client, const ConnectionId& original_dcid,
                                 const ConnectionId& retry_scid, Instant now) const {
  Bytes body;
  WireWriter w(body);
  w.u8(static_cast<std::uint8_t>(AddressToken::Kind::Retry));
  w.uint(to_wire(now), 8);
  write_cid(w, original_dcid);
  write_cid(w, retry_scid);
  return key_->seal(body, associated_data(AddressToken::Kind::Retry, client));
}

Bytes AddressTokens::new_token(const TokenAddress& client, Instant now) const {
  Bytes body;
  WireWriter w(body);
  w.u8(static_cast<std::uint8_t>(AddressToken::Kind::NewToken));
  w.uint(to_wire(now), 8);
  return key_->seal(body, associated_data(AddressToken::Kind::NewToken, client));
}

std::optional<AddressToken> AddressTokens::open(ByteSpan token, const TokenAddress& client) const {
  // The token does not say its kind in the clear, so each is tried; a NEW_TOKEN token fails the
  // first round and opens in the second.
  for (const AddressToken::Kind kind : {AddressToken::Kind::Retry, AddressToken::Kind::NewToken}) {
    auto body = key_->open(token, associated_data(kind, client));
    if (!body) continue;
    // Only our own key made this body, but it is read as carefully as any other input.
    WireReader r(*body);
    auto k = r.u8();
    auto issued = r.uint(8);
    if (!k || *k != static_cast<std::uint8_t>(kind) || !issued) return std::nullopt;
    AddressToken t;
    t.kind = kind;
    // Clearing the top bit keeps the signed count from going negative.
    t.issued = Instant(std::chrono::duration_cast<Instant::duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(*issued & 0x7fffffffffffffffull))));
    if (kind == AddressToken::Kind::Retry) {
      // Same order as `retry_token` writes them.
      auto original = read_cid(r);
      auto retry = read_cid(r);
      if (!original || !retry) return std::nullopt;
      t.original_dcid = *original;
      t.retry_scid = *retry;
    }
    // Leftover bytes mean another layout, so the token is refused.
    if (!r.empty()) return std::nullopt;
    return t;
  }
  return std::nullopt;
}

}  // namespace platform::quic

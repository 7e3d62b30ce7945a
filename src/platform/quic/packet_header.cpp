/*
 * Reads and writes the unprotected parts of packet headers. Parsing goes through one
 * bounds-checked reader and branches on the first byte's top bit, then on the version. Writing a
 * long header takes two steps: write_long_header reserves the Length field and returns its offset,
 * and finish_long_header fills it in once the payload is appended. The packet number helpers are a
 * pair, one choosing how many low bytes to send, the other rebuilding the full number from them.
 */
#include "platform/quic/packet_header.h"

#include <cstring>

#include "platform/error/assert.h"

namespace platform::quic {
namespace {

constexpr std::uint8_t kLongForm = 0x80;
constexpr std::uint8_t kFixedBit = 0x40;

}  // namespace

std::uint8_t long_type_bits(PacketType type) {
  switch (type) {
    case PacketType::Initial: return 0;
    case PacketType::ZeroRtt: return 1;
    case PacketType::Handshake: return 2;
    case PacketType::Retry: return 3;
    default: break;
  }
  KESTRUNE_ASSERT(false, "only long packet types have type bits");
}

std::optional<RawLongIds> raw_long_header_ids(ByteSpan datagram) {
  WireReader r(datagram);
  auto first = r.u8();
  // The version is read only to step over it, and neither it nor the fixed bit is checked, so ids
  // of up to 255 bytes pass for any version.
  if (!first || !(*first & kLongForm) || !r.u32()) return std::nullopt;
  auto dlen = r.u8();
  if (!dlen) return std::nullopt;
  auto dcid = r.bytes(*dlen);
  if (!dcid) return std::nullopt;
  auto slen = r.u8();
  if (!slen) return std::nullopt;
  auto scid = r.bytes(*slen);
  if (!scid) return std::nullopt;
  return RawLongIds{*dcid, *scid};
}

tl::expected<PacketHeader, HeaderError> parse_packet_header(ByteSpan datagram, std::size_t short_dcid_len) {
  using tl::unexpected;
  WireReader r(datagram);
  PacketHeader h;
  auto first = r.u8();
  if (!first) return unexpected(HeaderError::Truncated);

  if (!(*first & kLongForm)) {
    if (!(*first & kFixedBit)) return unexpected(HeaderError::FixedBitClear);
    auto dcid = r.bytes(short_dcid_len);
    if (!dcid || short_dcid_len > ConnectionId::kMaxLength) return unexpected(HeaderError::Truncated);
    h.type = PacketType::OneRtt;
    h.dcid = *ConnectionId::from(*dcid);
    h.pn_offset = r.position();
    // At least 4 bytes from the packet number on: the header-protection sample needs them (and more).
    if (r.remaining() < 4) return unexpected(HeaderError::Truncated);
    h.packet_size = datagram.size();
    return h;
  }

  auto version = r.u32();
  if (!version) return unexpected(HeaderError::Truncated);
  h.version = *version;
  // Versions we know limit ids to 20 bytes; only an unknown version may carry longer ones.
  const bool bounded_ids = h.version == 0 || h.version == kVersion1;
  auto dlen = r.u8();
  if (!dlen) return unexpected(HeaderError::Truncated);
  if (bounded_ids && *dlen > ConnectionId::kMaxLength) return unexpected(HeaderError::InvalidCidLength);
  auto dcid = r.bytes(*dlen);
  if (!dcid) return unexpected(HeaderError::Truncated);
  auto slen = r.u8();
  if (!slen) return unexpected(HeaderError::Truncated);
  if (bounded_ids && *slen > ConnectionId::kMaxLength) return unexpected(HeaderError::InvalidCidLength);
  auto scid = r.bytes(*slen);
  if (!scid) return unexpected(HeaderError::Truncated);

  if (h.version == 0) {
    h.type = PacketType::VersionNegotiation;
    if (*dlen > ConnectionId::kMaxLength || *slen > ConnectionId::kMaxLength)
      return unexpected(HeaderError::InvalidCidLength);
    h.dcid = *ConnectionId::from(*dcid);
    h.scid = *ConnectionId::from(*scid);
    // The list must be non-empty and a whole number of 4-byte versions; this is what lets the loop
    // dereference each u32 without a check.
    if (r.remaining() == 0 || r.remaining() % 4 != 0) return unexpected(HeaderError::Truncated);
    while (!r.empty()) h.supported_versions.push_back(*r.u32());
    h.packet_size = datagram.size();
    return h;
  }

  if (h.version != kVersion1) {
    h.unknown_version = true;
    h.type = PacketType::Initial;  // meaningless for an unknown version; only the ids matter
    h.dcid = *ConnectionId::from(dcid->first(std::min<std::size_t>(dcid->size(), ConnectionId::kMaxLength)));
    h.scid = *ConnectionId::from(scid->first(std::min<std::size_t>(scid->size(), ConnectionId::kMaxLength)));
    h.packet_size = datagram.size();
    return h;
  }

  if (*dlen > ConnectionId::kMaxLength || *slen > ConnectionId::kMaxLength)
    return unexpected(HeaderError::InvalidCidLength);
  // Tested only here because version negotiation and unknown versions have returned above, and for
  // them this bit is not held to any value.
  if (!(*first & kFixedBit)) return unexpected(HeaderError::FixedBitClear);
  h.dcid = *ConnectionId::from(*dcid);
  h.scid = *ConnectionId::from(*scid);

  switch ((*first >> 4) & 3) {
    case 0: h.type = PacketType::Initial; break;
    case 1: h.type = PacketType::ZeroRtt; break;
    case 2: h.type = PacketType::Handshake; break;
    default: h.type = PacketType::Retry; break;
  }

  if (h.type == PacketType::Retry) {
    // A Retry has no Length or packet number: the last 16 bytes are the tag and whatever precedes
    // them is the token, so 50 bytes left give a 34-byte token.
    if (r.remaining() < 16) return unexpected(HeaderError::Truncated);
    h.token = *r.bytes(r.remaining() - 16);
    h.retry_integrity_tag = *r.bytes(16);
    h.packet_size = datagram.size();
    return h;
  }

  if (h.type == PacketType::Initial) {
    auto token_len = r.varint();
    if (!token_len) return unexpected(HeaderError::Truncated);
    auto token = r.bytes(*token_len);
    if (!token) return unexpected(HeaderError::Truncated);
    h.token = *token;
  }
  auto length = r.varint();
  if (!length || *length > r.remaining() || *length < 4) return unexpected(HeaderError::Truncated);
  h.pn_offset = r.position();
  // Length counts from the packet number on, so with pn_offset 30 and Length 100 the packet takes
  // 130 bytes and a coalesced one may start there.
  h.packet_size = r.position() + static_cast<std::size_t>(*length);
  return h;
}

LongHeaderLayout write_long_header(WireWriter& w, PacketType type, std::uint32_t version,
                                   const ConnectionId& dcid, const ConnectionId& scid, ByteSpan token,
                                   std::uint64_t truncated_pn, std::size_t pn_len) {
  KESTRUNE_ASSERT(pn_len >= 1 && pn_len <= 4, "packet number length is 1..4");
  // The low two bits hold the packet number length minus one: a Handshake header with a 2-byte
  // number starts with 0xe1.
  w.u8(static_cast<std::uint8_t>(kLongForm | kFixedBit | (long_type_bits(type) << 4) | (pn_len - 1)));
  w.u32(version);
  w.u8(static_cast<std::uint8_t>(dcid.size()));
  w.bytes(dcid.bytes());
  w.u8(static_cast<std::uint8_t>(scid.size()));
  w.bytes(scid.bytes());
  if (type == PacketType::Initial) {
    w.varint(token.size());
    w.bytes(token);
  }
  LongHeaderLayout layout{};
  layout.length_offset = w.size();
  w.varint_fixed(0, 2);
  layout.pn_offset = w.size();
  w.uint(truncated_pn, pn_len);
  return layout;
}

void finish_long_header(Bytes& packet, const LongHeaderLayout& layout, std::size_t tag_size) {
  // Must run before the tag is appended, or the tag counts twice. With 1000 bytes written, the
  // Length field at 20 and a 16-byte tag, the value is 1000 - 22 + 16 = 994, packet number
  // included.
  const std::size_t after = packet.size() - (layout.length_offset + 2) + tag_size;
  patch_varint(packet, layout.length_offset, after, 2);
}

std::size_t write_short_header(WireWriter& w, const ConnectionId& dcid, bool key_phase, bool spin,
                               std::uint64_t truncated_pn, std::size_t pn_len) {
  KESTRUNE_ASSERT(pn_len >= 1 && pn_len <= 4, "packet number length is 1..4");
  // Built on the stack and appended at once: every 1-RTT packet starts with it.
  std::uint8_t b[1 + ConnectionId::kMaxLength + 4];
  b[0] = static_cast<std::uint8_t>(kFixedBit | (spin ? 0x20 : 0) | (key_phase ? 0x04 : 0) | (pn_len - 1));
  // Copies a constant 20 bytes whatever the id's length. The packet number then overwrites the
  // unused tail, so this copy must come first; only the n bytes in use are appended.
  std::memcpy(b + 1, dcid.storage().data(), ConnectionId::kMaxLength);
  std::size_t n = 1 + dcid.size();
  for (std::size_t i = pn_len; i-- > 0;) b[n++] = static_cast<std::uint8_t>(truncated_pn >> (8 * i));
  const std::size_t pn_offset = w.size() + 1 + dcid.size();
  w.bytes(ByteSpan(b, n));
  return pn_offset;
}

Bytes build_version_negotiation(ByteSpan client_dcid, ByteSpan client_scid,
                                const std::vector<std::uint32_t>& versions, std::uint8_t random_bits) {
  Bytes out;
  WireWriter w(out);
  // Only the top bit is fixed here; the zero version is what marks the packet. Each id's size must
  // fit the single length byte.
  w.u8(static_cast<std::uint8_t>(kLongForm | (random_bits & 0x7f)));
  w.u32(0);
  w.u8(static_cast<std::uint8_t>(client_scid.size()));
  w.bytes(client_scid);
  w.u8(static_cast<std::uint8_t>(client_dcid.size()));
  w.bytes(client_dcid);
  for (std::uint32_t v : versions) w.u32(v);
  return out;
}

Bytes build_retry_without_tag(const ConnectionId& dcid, const ConnectionId& scid, ByteSpan token,
                              std::uint8_t random_bits) {
  Bytes out;
  WireWriter w(out);
  // Unlike in build_version_negotiation, the ids are written in the order given, so any swapping
  // is up to the caller. The token carries no length, since the reader takes everything up to the
  // tag.
  w.u8(static_cast<std::uint8_t>(kLongForm | kFixedBit | (3 << 4) | (random_bits & 0x0f)));
  w.u32(kVersion1);
  w.u8(static_cast<std::uint8_t>(dcid.size()));
  w.bytes(dcid.bytes());
  w.u8(static_cast<std::uint8_t>(scid.size()));
  w.bytes(scid.bytes());
  w.bytes(token);
  return out;
}

std::size_t packet_number_length(std::uint64_t pn, std::optional<std::uint64_t> largest_acked) {
  // Enough bits to represent more than twice the range of unacknowledged packets.
  const std::uint64_t unacked = largest_acked ? pn - *largest_acked : pn + 1;
  // pn must not be below largest_acked, as the subtraction is unsigned. With 900 acknowledged,
  // 1000 gives 200 and one byte; with nothing acknowledged it gives 2002 and two.
  const std::uint64_t range = unacked * 2;
  if (range < (1ull << 8)) return 1;
  if (range < (1ull << 16)) return 2;
  if (range < (1ull << 24)) return 3;
  return 4;
}

std::uint64_t decode_packet_number(std::optional<std::uint64_t> largest_received, std::uint64_t truncated,
                                   std::size_t pn_len) {
  const std::uint64_t expected = largest_received ? *largest_received + 1 : 0;
  const std::uint64_t win = std::uint64_t{1} << (pn_len * 8);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  // Borrows the high bits of the expected number, then moves by one window if another number with
  // the same low bytes is closer. With one byte and 254 received, 1 first gives 1 and becomes 257;
  // with 256 received, 0xfe first gives 510 and becomes 254.
  const std::uint64_t candidate = (expected & ~mask) | truncated;
  // The second condition of each test keeps the move from reaching 2^62 or going below zero.
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

}  // namespace platform::quic

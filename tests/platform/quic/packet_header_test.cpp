/*
 * Checks unencrypted packet headers by handing bytes from the writers to the parser and comparing
 * the fields that come back. Long headers are written in two steps, because the length field can
 * be filled in only once the payload stands behind it. When packets share a datagram, the
 * packet_size of one leads to the next. Malformed input, version negotiation, Retry and packet
 * number arithmetic are tried with hand-made values.
 */
#include "platform/quic/packet_header.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

// The result is dereferenced unchecked, so b must have a length that ConnectionId::from accepts.
ConnectionId cid(std::initializer_list<std::uint8_t> b) {
  Bytes v(b);
  return *ConnectionId::from(v);
}

Bytes initial_packet(const ConnectionId& d, const ConnectionId& s, ByteSpan token, std::size_t payload) {
  Bytes out;
  WireWriter w(out);
  // Packet number 7 goes out in two bytes, 00 07, which is why the split test finds 7 at pn_offset
  // + 1.
  auto layout = write_long_header(w, PacketType::Initial, kVersion1, d, s, token, 7, 2);
  out.resize(out.size() + payload, 0xaa);
  finish_long_header(out, layout, 0);
  return out;
}

TEST(QuicPacketHeader, CoalescedLongHeadersSplitByLength) {
  const auto d = cid({1, 2, 3, 4, 5, 6, 7, 8});
  const auto s = cid({9, 9});
  const Bytes token = {0x42, 0x43};
  Bytes datagram = initial_packet(d, s, token, 30);
  const std::size_t first_size = datagram.size();
  Bytes hs;
  WireWriter w(hs);
  auto layout = write_long_header(w, PacketType::Handshake, kVersion1, d, s, {}, 1, 1);
  hs.resize(hs.size() + 20, 0);
  finish_long_header(hs, layout, 0);
  datagram.insert(datagram.end(), hs.begin(), hs.end());
  // A short header has no length field, so this packet must come last: its size is whatever
  // remains of the datagram.
  Bytes short_pkt;
  WireWriter sw(short_pkt);
  write_short_header(sw, d, true, false, 3, 1);
  short_pkt.resize(short_pkt.size() + 25, 1);
  datagram.insert(datagram.end(), short_pkt.begin(), short_pkt.end());

  auto h1 = parse_packet_header(datagram, 8);
  ASSERT_TRUE(h1);
  EXPECT_EQ(h1->type, PacketType::Initial);
  EXPECT_EQ(h1->dcid, d);
  EXPECT_EQ(h1->scid, s);
  EXPECT_EQ(Bytes(h1->token.begin(), h1->token.end()), token);
  EXPECT_EQ(h1->packet_size, first_size);
  EXPECT_EQ(datagram[h1->pn_offset + 1], 7);

  ByteSpan rest = ByteSpan(datagram).subspan(h1->packet_size);
  auto h2 = parse_packet_header(rest, 8);
  ASSERT_TRUE(h2);
  EXPECT_EQ(h2->type, PacketType::Handshake);
  rest = rest.subspan(h2->packet_size);
  auto h3 = parse_packet_header(rest, 8);
  ASSERT_TRUE(h3);
  EXPECT_EQ(h3->type, PacketType::OneRtt);
  EXPECT_EQ(h3->dcid, d);
  // One first byte and the 8-byte id come before it. That id length is not on the wire, hence the
  // parser's second argument.
  EXPECT_EQ(h3->pn_offset, 9u);
  EXPECT_EQ(h3->packet_size, rest.size());
}

TEST(QuicPacketHeader, MalformedHeadersAreRefused) {
  const auto d = cid({1, 2, 3, 4});
  // The header takes 20 bytes: 1 + 4 for the version, 1 + 4 for each id, 1 for the empty token's
  // length, 2 for the length field and 2 for the packet number.
  Bytes good = initial_packet(d, d, {}, 30);
  // Every truncation of the header is refused, never read past.
  for (std::size_t n = 0; n < 20; ++n) {
    auto h = parse_packet_header(ByteSpan(good).first(n), 4);
    EXPECT_FALSE(h) << n;
  }
  Bytes long_cid = good;
  long_cid[5] = 21;  // DCID length 21 in v1
  EXPECT_EQ(parse_packet_header(long_cid, 4).error(), HeaderError::InvalidCidLength);
  Bytes no_fixed = good;
  no_fixed[0] &= ~0x40;
  EXPECT_EQ(parse_packet_header(no_fixed, 4).error(), HeaderError::FixedBitClear);
  Bytes short_pkt = {0x00, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(parse_packet_header(short_pkt, 4).error(), HeaderError::FixedBitClear);
}

TEST(QuicPacketHeader, UnknownVersionKeepsRawIdsForNegotiation) {
  Bytes pkt = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 25};
  for (int i = 0; i < 25; ++i) pkt.push_back(static_cast<std::uint8_t>(i));
  pkt.push_back(3);
  pkt.insert(pkt.end(), {7, 7, 7});
  pkt.resize(1200, 0);
  auto h = parse_packet_header(pkt, 8);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->unknown_version);
  auto ids = raw_long_header_ids(pkt);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->dcid.size(), 25u);
  Bytes vn = build_version_negotiation(ids->dcid, ids->scid, {kVersion1}, 0x33);
  auto vh = parse_packet_header(vn, 8);
  // The answer swaps the ids; a 25-byte id cannot be a v1 id, so only the raw view can read it.
  EXPECT_FALSE(vh);
  auto vids = raw_long_header_ids(vn);
  ASSERT_TRUE(vids);
  EXPECT_EQ(vids->dcid.size(), 3u);
  EXPECT_EQ(vids->scid.size(), 25u);

  // Both ids fit v1 here, so the full parser can read the answer too.
  Bytes vn2 = build_version_negotiation(cid({1}).bytes(), cid({2, 2}).bytes(), {kVersion1, 0x0a0a0a0a}, 0);
  auto parsed = parse_packet_header(vn2, 8);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, PacketType::VersionNegotiation);
  EXPECT_EQ(parsed->dcid, cid({2, 2}));
  EXPECT_EQ(parsed->supported_versions, (std::vector<std::uint32_t>{kVersion1, 0x0a0a0a0a}));
}

TEST(QuicPacketHeader, RetryCarriesTokenAndTag) {
  const Bytes token = {1, 2, 3, 4, 5};
  Bytes pkt = build_retry_without_tag(cid({1, 1}), cid({2, 2, 2}), token, 5);
  // Retry stores no token length: the token is what lies between the ids and the last 16 bytes.
  // Filler will do as the tag, since parsing does not verify it.
  pkt.insert(pkt.end(), 16, 0xee);
  auto h = parse_packet_header(pkt, 8);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, PacketType::Retry);
  EXPECT_EQ(Bytes(h->token.begin(), h->token.end()), token);
  EXPECT_EQ(h->retry_integrity_tag.size(), 16u);
  EXPECT_EQ(h->scid, cid({2, 2, 2}));
}

TEST(QuicPacketHeader, PacketNumbersDecodeAroundTheWindow) {
  // The sample of the packet-number appendix: largest 0xa82f30ea, truncated 0x9b32 in 2 bytes.
  EXPECT_EQ(decode_packet_number(0xa82f30eaull, 0x9b32, 2), 0xa82f9b32ull);
  EXPECT_EQ(decode_packet_number(std::nullopt, 0, 1), 0u);
  EXPECT_EQ(decode_packet_number(255, 0, 1), 256u);
  // 257 is expected next; 0xff in its window gives 511, more than 128 ahead, so the result drops
  // by 256 to 255.
  EXPECT_EQ(decode_packet_number(256, 0xff, 1), 255u);
  // The distance from the largest acknowledged is 29519, and twice that still fits in 16 bits. In
  // the next line the distance is 65611, which needs a third byte.
  EXPECT_EQ(packet_number_length(0xac5c02, 0xabe8b3), 2u);
  EXPECT_EQ(packet_number_length(0xace8fe, 0xabe8b3), 3u);
  EXPECT_EQ(packet_number_length(0, std::nullopt), 1u);
}

}  // namespace
}  // namespace platform::quic

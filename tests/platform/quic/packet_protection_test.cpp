#include "platform/quic/packet_protection.h"

#include <gtest/gtest.h>

#include "platform/quic/crypto/initial_protectors.h"

namespace platform::quic {
namespace {

Bytes unhex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The server Initial of the protocol's published sample exchange.
TEST(QuicPacketProtection, ServerInitialMatchesThePublishedSample) {
  const Bytes client_dcid = unhex("8394c8f03e515708");
  const Bytes payload = unhex(
      "02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
      "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
      "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00 020304");
  const Bytes expected = unhex(
      "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
      "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
      "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
      "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4 2158407dd074ee");
  auto server = crypto::initial_protectors(client_dcid, crypto::Side::Server);
  Bytes out;
  WireWriter w(out);
  auto layout = write_long_header(w, PacketType::Initial, kVersion1, ConnectionId{},
                                  *ConnectionId::from(unhex("f067a5502a4262b5")), {}, 1, 2);
  w.bytes(payload);
  finish_long_header(out, layout, crypto::kTagSize);
  seal_packet(out, 0, layout.pn_offset, 2, 1, server.tx);
  EXPECT_EQ(out, expected);

  // The client opens it.
  auto client = crypto::initial_protectors(client_dcid, crypto::Side::Client);
  Bytes received = expected;
  auto h = parse_packet_header(received, 8);
  ASSERT_TRUE(h);
  auto u = remove_header_protection(received, *h, client.rx);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->pn_length, 2u);
  EXPECT_FALSE(u->reserved_bits_set);
  const std::uint64_t pn = decode_packet_number(std::nullopt, u->truncated_pn, u->pn_length);
  EXPECT_EQ(pn, 1u);
  auto plain = open_payload(received, *h, *u, pn, client.rx);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), payload);

  // A flipped payload bit fails authentication.
  Bytes tampered = expected;
  tampered[60] ^= 1;
  auto th = parse_packet_header(tampered, 8);
  auto tu = remove_header_protection(tampered, *th, client.rx);
  ASSERT_TRUE(tu);
  EXPECT_FALSE(open_payload(tampered, *th, *tu, 1, client.rx));
}

TEST(QuicPacketProtection, ChaChaShortHeaderMatchesThePublishedSample) {
  const Bytes secret = unhex("9ac312a7f877468ebe69422748ad00a1 5443f18203a07d6060f688f30f21632b");
  auto seal_side = crypto::PacketProtector::from_secret(crypto::CipherSuite::ChaCha20Poly1305Sha256, crypto::Secret(secret));
  auto open_side = crypto::PacketProtector::from_secret(crypto::CipherSuite::ChaCha20Poly1305Sha256, crypto::Secret(secret));
  const std::uint64_t pn = 654360564;
  Bytes out;
  WireWriter w(out);
  const std::size_t pn_offset = write_short_header(w, ConnectionId{}, false, false, pn & 0xffffff, 3);
  w.u8(0x01);  // PING
  seal_packet(out, 0, pn_offset, 3, pn, seal_side);
  EXPECT_EQ(out, unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb"));

  auto h = parse_packet_header(out, 0);
  ASSERT_TRUE(h);
  auto u = remove_header_protection(out, *h, open_side);
  ASSERT_TRUE(u);
  const std::uint64_t full = decode_packet_number(pn - 1, u->truncated_pn, u->pn_length);
  EXPECT_EQ(full, pn);
  auto plain = open_payload(out, *h, *u, full, open_side);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ((*plain)[0], 0x01);

  // Too short to sample: refused before any mask is applied.
  Bytes tiny = {0x40, 1, 2, 3, 4, 5};
  auto th = parse_packet_header(tiny, 0);
  ASSERT_TRUE(th);
  EXPECT_FALSE(remove_header_protection(tiny, *th, open_side));
}

}  // namespace
}  // namespace platform::quic

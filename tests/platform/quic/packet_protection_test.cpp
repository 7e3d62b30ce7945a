/*
 * Checks that sealing gives the exact bytes of known samples and that opening reverses it. Sealing
 * needs a written header and payload in one buffer, then encrypts and masks them there. Opening
 * runs in a fixed order: parse the header, remove its protection, decode the full packet number,
 * then decrypt, each step using what the one before found. The last test compares this in-place
 * route with open_ahead, which does the whole job in one call and leaves its input unchanged.
 */
#include "platform/quic/packet_protection.h"

#include <gtest/gtest.h>

#include "platform/quic/crypto/initial_protectors.h"

namespace platform::quic {
namespace {

// Keeps the first digit of a pair in hi until the second arrives, so \"4c\" becomes 4 * 16 + 12 =
// 0x4c. Anything but 0-9 and a-f is skipped, which allows spaces but also drops capitals, and an
// unpaired last digit is lost.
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
  // Both sides derive their Initial keys from the id the client first chose, so the server's tx
  // keys match the client's rx keys below.
  auto server = crypto::initial_protectors(client_dcid, crypto::Side::Server);
  Bytes out;
  WireWriter w(out);
  auto layout = write_long_header(w, PacketType::Initial, kVersion1, ConnectionId{},
                                  *ConnectionId::from(unhex("f067a5502a4262b5")), {}, 1, 2);
  w.bytes(payload);
  // The length must already count the tag, although seal_packet adds it only afterwards: 2 packet
  // number bytes + 99 of payload + 16 of tag = 117. The header is authenticated, so it has to be
  // final before sealing.
  finish_long_header(out, layout, crypto::kTagSize);
  seal_packet(out, 0, layout.pn_offset, 2, 1, server.tx);
  EXPECT_EQ(out, expected);

  // The client opens it.
  auto client = crypto::initial_protectors(client_dcid, crypto::Side::Client);
  Bytes received = expected;
  auto h = parse_packet_header(received, 8);
  ASSERT_TRUE(h);
  // The packet number and its length are masked on the wire, so they can be read only after this
  // step, which rewrites the buffer.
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
  // Byte 60 lies in the ciphertext, behind the 20-byte header and the sample at bytes 22 to 37
  // that yields the mask. Header protection therefore still comes off correctly, and only the tag
  // check can fail.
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
  // Only the low 24 bits, 0x00bff4, are sent; sealing gets the full number, and the receiver
  // restores it from the largest one seen, here pn - 1.
  const std::size_t pn_offset = write_short_header(w, ConnectionId{}, false, false, pn & 0xffffff, 3);
  // One payload byte is just enough with a 3-byte packet number: the 16-byte sample starts 4 bytes
  // after pn_offset, at 5, and ends with the 21-byte packet.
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

// Opening ahead works on a copy: the datagram stays as it came, and what it yields is what opening in
// place yields, for either suite; anything it cannot vouch for is left to the connection.
TEST(QuicPacketProtection, APacketOpenedAheadMatchesOpeningInPlaceAndLeavesTheDatagramAlone) {
  const Bytes secret = unhex("9ac312a7f877468ebe69422748ad00a1 5443f18203a07d6060f688f30f21632b");
  const ConnectionId dcid = *ConnectionId::from(unhex("0102030405060708"));
  const std::uint32_t path = 3;
  const std::uint64_t pn = 70000;
  for (auto suite : {crypto::CipherSuite::Aes128GcmSha256, crypto::CipherSuite::ChaCha20Poly1305Sha256}) {
    SCOPED_TRACE(static_cast<int>(suite));
    auto sealer = crypto::PacketProtector::from_secret(suite, crypto::Secret(secret));
    auto opener = crypto::PacketProtector::from_secret(suite, crypto::Secret(secret));
    Bytes sealed;
    WireWriter w(sealed);
    // 70000 does not fit in two bytes, so 4464 is sent. With 69995 as the largest seen, decoding
    // picks 65536 + 4464 = 70000.
    const std::size_t pn_offset = write_short_header(w, dcid, /*key_phase=*/true, /*spin=*/false, pn & 0xffff, 2);
    for (int i = 0; i < 1200; ++i) w.u8(static_cast<std::uint8_t>(i == 0 ? 0x01 : 0x00));  // PING, then padding
    seal_packet(sealed, 0, pn_offset, 2, pn, sealer, path);

    OpenAheadKeys keys{opener.off_thread_opener(), dcid, path, true, pn - 5};
    Bytes out(sealed.size());
    OpenedAhead opened;
    const Bytes datagram = sealed;
    ASSERT_TRUE(open_ahead(datagram, keys, out, opened));
    EXPECT_EQ(datagram, sealed);
    // The result names its datagram by address and its keys by identity, so it can be matched to
    // both later.
    EXPECT_EQ(opened.datagram, datagram.data());
    EXPECT_EQ(opened.keys, opener.identity());
    EXPECT_EQ(opened.pn, pn);
    EXPECT_EQ(opened.path_id, path);

    Bytes in_place = sealed;
    auto h = parse_packet_header(in_place, dcid.size());
    ASSERT_TRUE(h);
    auto u = remove_header_protection(in_place, *h, opener);
    ASSERT_TRUE(u);
    // The path id went into sealing, so the same one must be given here for the tag to verify.
    auto plain = open_payload(in_place, *h, *u, decode_packet_number(pn - 5, u->truncated_pn, u->pn_length), opener, path);
    ASSERT_TRUE(plain);
    EXPECT_EQ(Bytes(opened.plaintext.begin(), opened.plaintext.end()), Bytes(plain->begin(), plain->end()));

    // Refused, the datagram untouched: another id, the other key phase, a flipped bit, too short.
    Bytes other_id = sealed;
    other_id[3] ^= 1;
    Bytes flipped = sealed;
    // Byte 100 is past the 11-byte header and the mask sample, so this case gets as far as
    // authentication.
    flipped[100] ^= 1;
    // 19 bytes hold the header, but the sample would have to reach byte 29.
    const Bytes tiny(sealed.begin(), sealed.begin() + 1 + 8 + 10);
    struct Case {
      const char* what;
      Bytes datagram;
      bool key_phase;
    } cases[] = {{"other id", other_id, true}, {"other phase", sealed, false}, {"flipped", flipped, true},
                 {"short", tiny, true}};
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Bytes before = c.datagram;
      // Set anew in each case, because keys is shared by them all; the packet itself was sealed
      // with phase true.
      keys.key_phase = c.key_phase;
      Bytes scratch(c.datagram.size());
      EXPECT_FALSE(open_ahead(c.datagram, keys, scratch, opened));
      EXPECT_EQ(c.datagram, before);
    }
  }
}

}  // namespace
}  // namespace platform::quic

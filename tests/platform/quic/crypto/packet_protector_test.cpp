/*
 * Checks QUIC packet protection three ways: against published key, packet and Retry values, by
 * sealing and opening packets between two protectors, and against the same ciphers driven directly
 * through OpenSSL. The helpers protect and unprotect play sender and receiver: one seals and then
 * masks the header, the other unmasks and then opens, so a packet has to pass through them in that
 * order. Client and server protectors are derived from one connection ID, and what one side's tx
 * seals the other side's rx must open. The parameterized tests repeat the round trip and the
 * OpenSSL comparison for three cipher suites, including multipath nonces, key updates and sealing
 * on another thread.
 */
#include "platform/quic/crypto/packet_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "platform/quic/crypto/test_hex.h"
#include "platform/quic/crypto/initial_protectors.h"

namespace platform::quic::crypto {
namespace {

using testing::hex;
using testing::unhex;

// Both directions of the Initial keys come from this one connection ID, and the Retry tag depends
// on it too. The expected values in the tests hold only for these bytes.
const auto kDcid = unhex("8394c8f03e515708");

// The size of out tells hkdf_expand_label how many bytes to produce, so n has to be the real
// length of the key, IV or header protection key being checked.
std::string expand(CipherSuite suite, const Secret& secret, std::string_view label, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  hkdf_expand_label(suite, secret.bytes(), label, out);
  return hex(out);
}

TEST(InitialKeysTest, DerivedSecretsAndKeysMatchPublishedValues) {
  InitialSecrets s = initial_secrets(kDcid);
  EXPECT_EQ(hex(s.client.bytes()), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
  EXPECT_EQ(hex(s.server.bytes()), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
  const auto suite = CipherSuite::Aes128GcmSha256;
  EXPECT_EQ(expand(suite, s.client, "quic key", 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(expand(suite, s.client, "quic iv", 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(expand(suite, s.client, "quic hp", 16), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_EQ(expand(suite, s.server, "quic key", 16), "cf3a5331653c364c88f0f379b6067e37");
  EXPECT_EQ(expand(suite, s.server, "quic iv", 12), "0ac1493ca1905853b0bba03e");
  EXPECT_EQ(expand(suite, s.server, "quic hp", 16), "c206b8d9b9f0f37644430b490eeaa314");
}

// Protects `payload` behind `header` the way a sender does (pn length from the header's low bits) and
// returns the whole packet.
std::vector<std::uint8_t> protect(PacketProtector& p, std::vector<std::uint8_t> header, std::uint64_t pn,
                                  std::vector<std::uint8_t> payload) {
  // The low two bits hold the length minus one: 0xc3 gives 4 bytes, 0xc1 gives 2. The header must
  // end with exactly that many packet number bytes, because pn_offset is counted back from its
  // end.
  const std::size_t pn_len = (header[0] & 3) + 1;
  const std::size_t pn_offset = header.size() - pn_len;
  std::vector<std::uint8_t> packet = header;
  packet.insert(packet.end(), payload.begin(), payload.end());
  // Room for the tag is added before any span into packet is taken, since a later resize could
  // reallocate the buffer and leave the spans dangling.
  packet.resize(packet.size() + kTagSize);
  std::span<std::uint8_t> body(packet.data() + header.size(), payload.size());
  // Sealing comes before masking for two reasons: the associated data is the unmasked header, and
  // the mask is computed from a sample of the ciphertext. Body covers the payload alone, and the
  // tag goes into the last kTagSize bytes.
  p.seal(pn, header, body, std::span<std::uint8_t, kTagSize>(packet.data() + header.size() + payload.size(), kTagSize));
  // The sample starts 4 bytes after pn_offset whatever the real packet number length, because a
  // receiver does not know that length yet. The packet must therefore reach at least pn_offset + 4
  // + kSampleSize bytes.
  const auto mask = p.header_mask(std::span<const std::uint8_t, kSampleSize>(packet.data() + pn_offset + 4, kSampleSize));
  // A long header (top bit set) has its low 4 bits masked, a short header its low 5. The top bit
  // itself is left alone, so the receiver can make the same choice before unmasking.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
  return packet;
}

// Removes protection from a packet whose packet number starts at `pn_offset`; returns the payload.
std::optional<std::vector<std::uint8_t>> unprotect(PacketProtector& p, std::vector<std::uint8_t> packet,
                                                   std::size_t pn_offset, std::uint64_t expected_pn) {
  // The packet was passed by value, so unmasking and opening in place leave the caller's copy
  // intact and the same packet can be tried again with another protector.
  const auto mask = p.header_mask(std::span<const std::uint8_t, kSampleSize>(packet.data() + pn_offset + 4, kSampleSize));
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  // The length bits are themselves masked, so they can be read only after the first byte has been
  // restored.
  const std::size_t pn_len = (packet[0] & 3) + 1;
  std::uint64_t truncated = 0;
  for (std::size_t i = 0; i < pn_len; ++i) {
    packet[pn_offset + i] ^= mask[1 + i];
    truncated = truncated << 8 | packet[pn_offset + i];
  }
  // The wire carries just the low pn_len bytes of the packet number. With 2 bytes, 0x10203 arrives
  // as 0x0203 and is compared with 0x10203 & 0xffff. A mismatch means the header was altered or
  // the mask was wrong, and it is reported like a failed open.
  if (truncated != (expected_pn & ((1ull << (8 * pn_len)) - 1))) return std::nullopt;
  const std::size_t hdr = pn_offset + pn_len;
  std::size_t n = 0;
  // The full expected_pn goes into open, not the truncated value, because the nonce is built from
  // the whole number. The associated data is the header as unmasked above, and n receives the
  // payload length without the tag.
  if (!p.open(expected_pn, std::span(packet.data(), hdr), std::span(packet.data() + hdr, packet.size() - hdr), n))
    return std::nullopt;
  return std::vector<std::uint8_t>(packet.begin() + static_cast<std::ptrdiff_t>(hdr),
                                   packet.begin() + static_cast<std::ptrdiff_t>(hdr + n));
}

const char* const kClientCrypto =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e86804fe3a47f06a2b69484c0000041301130201"
    "0000c000000010000e00000b6578616d706c652e636f6dff01000100000a00080006001d0017001800100007000504616c70"
    "6e000500050100000000003300260024001d00209370b2c9caa47fbabaf4559fedba753de171fa71f50f1ce15d43e994ec74"
    "d748002b0003020304000d0010000e0403050306030203080408050806002d00020101001c00024001003900320408ffffff"
    "ffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e51570806048000ffff";

const char* const kClientProtected =
    "c000000001088394c8f03e5157080000449e7b9aec34d1b1c98dd7689fb8ec11d242b123dc9bd8bab936b47d92ec356c0bab"
    "7df5976d27cd449f63300099f3991c260ec4c60d17b31f8429157bb35a1282a643a8d2262cad67500cadb8e7378c8eb7539e"
    "c4d4905fed1bee1fc8aafba17c750e2c7ace01e6005f80fcb7df621230c83711b39343fa028cea7f7fb5ff89eac2308249a0"
    "2252155e2347b63d58c5457afd84d05dfffdb20392844ae812154682e9cf012f9021a6f0be17ddd0c2084dce25ff9b06cde5"
    "35d0f920a2db1bf362c23e596d11a4f5a6cf3948838a3aec4e15daf8500a6ef69ec4e3feb6b1d98e610ac8b7ec3faf6ad760"
    "b7bad1db4ba3485e8a94dc250ae3fdb41ed15fb6a8e5eba0fc3dd60bc8e30c5c4287e53805db059ae0648db2f64264ed5e39"
    "be2e20d82df566da8dd5998ccabdae053060ae6c7b4378e846d29f37ed7b4ea9ec5d82e7961b7f25a9323851f681d582363a"
    "a5f89937f5a67258bf63ad6f1a0b1d96dbd4faddfcefc5266ba6611722395c906556be52afe3f565636ad1b17d508b73d874"
    "3eeb524be22b3dcbc2c7468d54119c7468449a13d8e3b95811a198f3491de3e7fe942b330407abf82a4ed7c1b311663ac698"
    "90f4157015853d91e923037c227a33cdd5ec281ca3f79c44546b9d90ca00f064c99e3dd97911d39fe9c5d0b23a229a234cb3"
    "6186c4819e8b9c5927726632291d6a418211cc2962e20fe47feb3edf330f2c603a9d48c0fcb5699dbfe5896425c5bac4aee8"
    "2e57a85aaf4e2513e4f05796b07ba2ee47d80506f8d2c25e50fd14de71e6c418559302f939b0e1abd576f279c4b2e0feb85c"
    "1f28ff18f58891ffef132eef2fa09346aee33c28eb130ff28f5b766953334113211996d20011a198e3fc433f9f2541010ae1"
    "7c1bf202580f6047472fb36857fe843b19f5984009ddc324044e847a4f4a0ab34f719595de37252d6235365e9b84392b0610"
    "85349d73203a4a13e96f5432ec0fd4a1ee65accdd5e3904df54c1da510b0ff20dcc0c77fcb2c0e0eb605cb0504db87632cf3"
    "d8b4dae6e705769d1de354270123cb11450efc60ac47683d7b8d0f811365565fd98c4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a071b851e6c239052172f296bfb5e72404790a2181014f3b94a4e97d117b438130368cc"
    "39dbb2d198065ae3986547926cd2162f40a29f0c3c8745c0f50fba3852e566d44575c29d39a03f0cda721984b6f440591f35"
    "5e12d439ff150aab7613499dbd49adabc8676eef023b15b65bfc5ca06948109f23f350db82123535eb8a7433bdabcb909271"
    "a6ecbcb58b936a88cd4e8f2e6ff5800175f113253d8fa9ca8885c2f552e657dc603f252e1a8e308f76f0be79e2fb8f5d5fbb"
    "e2e30ecadd220723c8c0aea8078cdfcb3868263ff8f0940054da48781893a7e49ad5aff4af300cd804a6b6279ab3ff3afb64"
    "491c85194aab760d58a606654f9f4400e8b38591356fbf6425aca26dc85244259ff2b19c41b9f96f3ca9ec1dde434da7d2d3"
    "92b905ddf3d1f9af93d1af5950bd493f5aa731b4056df31bd267b6b90a079831aaf579be0a39013137aac6d404f518cfd468"
    "40647e78bfe706ca4cf5e9c5453e9f7cfd2b8b4c8d169a44e55c88d4a9a7f9474241e221af44860018ab0856972e194cd934";

// A fixed connection ID, header, packet number and payload give a fixed packet, so the comparison
// covers key derivation, sealing and header masking at once. Opening it with the server's rx then
// shows that both sides assign the two directions consistently.
TEST(InitialProtectionTest, ClientInitialMatchesPublishedPacketAndServerOpensIt) {
  auto payload = unhex(kClientCrypto);
  // The literal holds 245 bytes and resize appends 917 zeros. With the 22-byte header and 16-byte
  // tag the packet comes to 1200 bytes, the length of kClientProtected.
  payload.resize(1162, 0);  // PADDING
  auto client = initial_protectors(kDcid, Side::Client);
  const auto packet = protect(client.tx, unhex("c300000001088394c8f03e5157080000449e00000002"), 2, payload);
  EXPECT_EQ(hex(packet), hex(unhex(kClientProtected)));

  auto server = initial_protectors(kDcid, Side::Server);
  // The packet number starts at 18: the header has 22 bytes and 0xc3 announces a 4-byte number.
  const auto opened = unprotect(server.rx, packet, 18, 2);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);
}

TEST(InitialProtectionTest, ServerInitialMatchesPublishedPacketAndClientOpensIt) {
  const auto payload = unhex(
      "02000000000600405a020000560303eefce7f7b37ba1d1632e96677825ddf73988cfc79825df566dc5430b9a045a1200130100"
      "002e00330024001d00209d3c940d89690b84d08a60993c144eca684d1081287c834d5311bcf32bb9da1a002b00020304");
  auto server = initial_protectors(kDcid, Side::Server);
  // This header has 20 bytes and 0xc1 announces a 2-byte packet number, so the offset is again 18
  // although the number is shorter than in the client's packet.
  const auto packet = protect(server.tx, unhex("c1000000010008f067a5502a4262b50040750001"), 1, payload);
  EXPECT_EQ(hex(packet),
            "cf000000010008f067a5502a4262b5004075c0d95a482cd0991cd25b0aac406a5816b6394100f37a1c69797554780bb3"
            "8cc5a99f5ede4cf73c3ec2493a1839b3dbcba3f6ea46c5b7684df3548e7ddeb9c3bf9c73cc3f3bded74b562bfb19fb84"
            "022f8ef4cdd93795d77d06edbb7aaf2f58891850abbdca3d20398c276456cbc42158407dd074ee");
  auto client = initial_protectors(kDcid, Side::Client);
  const auto opened = unprotect(client.rx, packet, 18, 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, payload);
}

// The tag covers the Retry packet without its last kTagSize bytes, together with the connection
// ID, which is passed separately. Changing either input has to make verification fail.
TEST(RetryIntegrityTest, PublishedRetryVerifiesAndAnyChangeFails) {
  const auto retry = unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  EXPECT_TRUE(verify_retry_integrity(kDcid, retry));
  const auto tag = retry_integrity_tag(kDcid, std::span(retry).first(retry.size() - kTagSize));
  EXPECT_EQ(hex(tag), "04a265ba2eff4d829058fb3f0f2496ba");
  // Index 0 is the first header byte, 10 lies inside the covered part and the last index is in the
  // tag itself. Each round starts from a fresh copy, so exactly one bit differs.
  for (std::size_t i : {std::size_t{0}, std::size_t{10}, retry.size() - 1}) {
    auto bad = retry;
    bad[i] ^= 0x01;
    EXPECT_FALSE(verify_retry_integrity(kDcid, bad)) << "flipped byte " << i;
  }
  auto other_dcid = kDcid;
  other_dcid[0] ^= 1;
  EXPECT_FALSE(verify_retry_integrity(other_dcid, retry));
  // Input shorter than a tag has no room for one and must be reported as a failure; the unsigned
  // subtraction size - kTagSize would wrap around here.
  EXPECT_FALSE(verify_retry_integrity(kDcid, std::span(retry).first(kTagSize - 1)));
}

TEST(ChaChaProtectionTest, ShortHeaderPacketMatchesPublishedValues) {
  const Secret secret(unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1"));
  auto p = PacketProtector::from_secret(CipherSuite::ChaCha20Poly1305Sha256, secret);
  EXPECT_EQ(p.tag_size(), 16u);
  // The smallest packet that can still be sampled: 0x42 announces a 3-byte number at offset 1, so
  // the sample covers bytes 5 to 20 of a 21-byte packet (4 header, 1 payload, 16 tag). The number
  // 654360564 is 0x2700bff4, of which the header carries 00bff4.
  const auto packet = protect(p, unhex("4200bff4"), 654360564, {0x01});
  EXPECT_EQ(hex(packet), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  EXPECT_EQ(hex(p.next_generation().secret().bytes()),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
  auto receiver = PacketProtector::from_secret(CipherSuite::ChaCha20Poly1305Sha256, secret);
  const auto opened = unprotect(receiver, packet, 1, 654360564);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, std::vector<std::uint8_t>{0x01});
}

// The fixture holds no state; it only hands the cipher suite to each TEST_P.
class SuiteTest : public ::testing::TestWithParam<CipherSuite> {};

TEST_P(SuiteTest, RoundTripsAndRejectsTamperingWrongKeyPhaseAndShortInput) {
  const CipherSuite suite = GetParam();
  const Secret secret(std::vector<std::uint8_t>(secret_size(suite), 0x5a));
  auto tx = PacketProtector::from_secret(suite, secret);
  auto rx = PacketProtector::from_secret(suite, secret);
  std::vector<std::uint8_t> payload(1200);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  // A short header with a 2-byte packet number encoding.
  auto header_for = [](std::uint64_t pn) {
    // The low bits of 0x41 are 1, which means 2 packet number bytes, and these start at offset 5.
    // The casts keep the low 16 bits, so 0x10203 is written as 02 03.
    return std::vector<std::uint8_t>{0x41, 0xaa, 0xbb, 0xcc, 0xdd, static_cast<std::uint8_t>(pn >> 8),
                                     static_cast<std::uint8_t>(pn)};
  };
  const auto header = header_for(0x10203);
  const auto packet = protect(tx, header, 0x10203, payload);
  // Comparing the optional with a vector also fails when it is empty, so no separate has_value
  // check is needed.
  EXPECT_EQ(unprotect(rx, packet, 5, 0x10203), payload);

  // Byte 2 is only authenticated as header, byte 20 is ciphertext that also lies in the header
  // protection sample (bytes 9 to 24), and the last byte belongs to the tag.
  for (std::size_t i : {std::size_t{2}, std::size_t{20}, packet.size() - 1}) {
    auto bad = packet;
    bad[i] ^= 0x80;
    EXPECT_FALSE(unprotect(rx, bad, 5, 0x10203).has_value()) << "flipped byte " << i;
  }

  // After a key update both ends move to the next generation; old and new keys do not mix, the header
  // protection key stays the same.
  auto tx2 = tx.next_generation();
  auto rx2 = rx.next_generation();
  EXPECT_FALSE(tx2.secret() == tx.secret());
  const auto updated = protect(tx2, header_for(0x10204), 0x10204, payload);
  EXPECT_EQ(unprotect(rx2, updated, 5, 0x10204), payload);
  // The header protection key does not change, so rx unmasks this header correctly and the
  // rejection has to come from the payload key or IV.
  EXPECT_FALSE(unprotect(rx, updated, 5, 0x10204).has_value());
  std::array<std::uint8_t, kSampleSize> sample{};
  EXPECT_EQ(tx.header_mask(sample), tx2.header_mask(sample));

  std::vector<std::uint8_t> tiny(kTagSize - 1);
  std::size_t n = 0;
  // One byte less than a tag: open must return false instead of computing a payload length below
  // zero.
  EXPECT_FALSE(rx.open(1, header, tiny, n));
  // An empty payload (tag only) seals and opens.
  std::array<std::uint8_t, kTagSize> tag{};
  // For seal and open the header is plain associated data. The number encoded in it need not match
  // the packet number argument, which alone feeds the nonce.
  tx.seal(9, header, {}, tag);
  EXPECT_TRUE(rx.open(9, header, tag, n));
  EXPECT_EQ(n, 0u);

  // Multipath: the same packet number on another path is another nonce; path 0 is the plain one.
  std::vector<std::uint8_t> on_path = payload;
  std::array<std::uint8_t, kTagSize> t3{}, t0{}, tplain{};
  tx.seal(77, header, on_path, t3, 3);
  std::vector<std::uint8_t> with_tag = on_path;
  with_tag.insert(with_tag.end(), t3.begin(), t3.end());
  // open decrypts in place, so the attempt with the wrong path gets its own copy and cannot
  // disturb the buffer used for the correct path.
  auto wrong_path = with_tag;
  EXPECT_FALSE(rx.open(77, header, wrong_path, n, 1));
  EXPECT_TRUE(rx.open(77, header, with_tag, n, 3));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), with_tag.begin()));
  std::vector<std::uint8_t> a = payload, b = payload;
  // Equal plaintext, header and packet number leave the path as the only possible difference, so
  // equal output shows that omitting the path means path 0.
  tx.seal(78, header, a, t0, 0);
  tx.seal(78, header, b, tplain);
  EXPECT_EQ(a, b);
  EXPECT_EQ(t0, tplain);
}

// The protector against a plain OpenSSL computation of the same suite (key, IV and hp key derived
// with the same labels): ciphertext, tag and header mask agree for several packet numbers and paths,
// with odd payload lengths, so the per-suite fast paths cannot drift from the standard ciphers.
TEST_P(SuiteTest, MatchesAReferenceComputationOfTheSuite) {
  const CipherSuite suite = GetParam();
  std::vector<std::uint8_t> secret_bytes(secret_size(suite));
  for (std::size_t i = 0; i < secret_bytes.size(); ++i) secret_bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const Secret secret(secret_bytes);
  auto p = PacketProtector::from_secret(suite, secret);
  const std::size_t ks = key_size(suite);
  std::vector<std::uint8_t> key(ks), hp(ks);
  std::array<std::uint8_t, kIvSize> iv{};
  hkdf_expand_label(suite, secret.bytes(), "quic key", key);
  hkdf_expand_label(suite, secret.bytes(), "quic hp", hp);
  hkdf_expand_label(suite, secret.bytes(), "quic iv", iv);
  // Any suite not named here falls through to ChaCha20-Poly1305, so a new suite in the list at the
  // end needs its own branch here and in the header mask computation.
  const EVP_CIPHER* aead = suite == CipherSuite::Aes128GcmSha256   ? EVP_aes_128_gcm()
                           : suite == CipherSuite::Aes256GcmSha384 ? EVP_aes_256_gcm()
                                                                   : EVP_chacha20_poly1305();
  const std::vector<std::uint8_t> header = {0x43, 1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0x34, 0x56, 0x78};
  // The off-thread lane of another protector of the same secret, which is gone before the lane seals
  // on a thread of its own: the same bytes.
  OffThreadSealer off;
  {
    auto q = PacketProtector::from_secret(suite, secret);
    off = q.off_thread_sealer();
  }
  // The sizes leave 5, 15, 6 and 1 bytes after the last full 16-byte block, so partial blocks are
  // exercised each time. The last packet number does not fit in 32 bits, and paths 5 and 2 change
  // the nonce.
  for (const auto& [pn, path, size] : {std::tuple<std::uint64_t, std::uint32_t, std::size_t>{0, 0, 21},
                                      {0x12345678, 0, 1199}, {77, 5, 1350}, {(1ull << 40) + 3, 2, 1}}) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + pn);
    std::vector<std::uint8_t> ours = payload;
    std::array<std::uint8_t, kTagSize> tag{};
    p.seal(pn, header, ours, tag, path);

    // The nonce comes from the project's own path_nonce, so this comparison does not check it
    // independently; PathNonceTest covers it with fixed values.
    const auto nonce = path_nonce(iv, path, pn);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    std::vector<std::uint8_t> want(size + 16);
    std::array<std::uint8_t, kTagSize> want_tag{};
    int len = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(c, aead, nullptr, key.data(), nonce.data()), 1);
    // A null output pointer makes OpenSSL treat the input as associated data. This has to happen
    // before the payload is passed in.
    ASSERT_EQ(EVP_EncryptUpdate(c, nullptr, &len, header.data(), static_cast<int>(header.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(c, want.data(), &len, payload.data(), static_cast<int>(size)), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(c, want.data() + len, &len), 1);
    // The tag can be read only after EVP_EncryptFinal_ex has completed the computation.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, want_tag.data()), 1);
    EVP_CIPHER_CTX_free(c);
    want.resize(size);
    EXPECT_EQ(ours, want) << "pn " << pn;
    EXPECT_EQ(tag, want_tag) << "pn " << pn;
    // The tag right after the payload in one buffer, as a packet is built: the same bytes.
    std::vector<std::uint8_t> packet = payload;
    packet.resize(size + kTagSize);
    p.seal(pn, header, std::span(packet).first(size), std::span<std::uint8_t, kTagSize>(packet.data() + size, kTagSize),
           path);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), packet.begin())) << "pn " << pn;
    EXPECT_TRUE(std::equal(want_tag.begin(), want_tag.end(), packet.begin() + static_cast<std::ptrdiff_t>(size)))
        << "pn " << pn;

    std::vector<std::uint8_t> elsewhere = payload;
    elsewhere.resize(size + kTagSize);
    // Plain copies for the lambda, because capturing structured bindings is allowed only since
    // C++20 and reached some compilers late.
    const std::uint64_t n = pn;
    const std::uint32_t on = path;
    const std::size_t sealed_size = size;
    // Joining at once keeps the captured references valid while the thread runs and makes its
    // writes visible before the comparison.
    std::thread([&] {
      off.seal(n, header, std::span(elsewhere).first(sealed_size),
               std::span<std::uint8_t, kTagSize>(elsewhere.data() + sealed_size, kTagSize), on);
    }).join();
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), elsewhere.begin(), elsewhere.end())) << "pn " << pn;

    std::array<std::uint8_t, kSampleSize> sample{};
    for (std::size_t i = 0; i < kSampleSize; ++i) sample[i] = static_cast<std::uint8_t>(pn * 7 + i * 29 + size);
    std::array<std::uint8_t, 64> block{};
    c = EVP_CIPHER_CTX_new();
    if (suite == CipherSuite::ChaCha20Poly1305Sha256) {
      const std::array<std::uint8_t, 5> zeros{};
      // The mask is raw ChaCha20 keystream, obtained by encrypting zeros. OpenSSL takes a 16-byte
      // IV whose first 4 bytes are the block counter and the other 12 the nonce, so the sample can
      // be passed unchanged.
      ASSERT_EQ(EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, hp.data(), sample.data()), 1);
      ASSERT_EQ(EVP_EncryptUpdate(c, block.data(), &len, zeros.data(), 5), 1);
    } else {
      ASSERT_EQ(EVP_EncryptInit_ex(c, ks == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, hp.data(), nullptr), 1);
      EVP_CIPHER_CTX_set_padding(c, 0);
      // The sample is exactly one AES block, so this call returns the whole result and no final
      // call is needed.
      ASSERT_EQ(EVP_EncryptUpdate(c, block.data(), &len, sample.data(), 16), 1);
    }
    EVP_CIPHER_CTX_free(c);
    const HeaderMask mask = p.header_mask(sample);
    // The block is longer than the mask, so only its leading bytes are compared.
    EXPECT_TRUE(std::equal(mask.begin(), mask.end(), block.begin())) << "pn " << pn;
    HeaderMask off_mask{};
    std::thread([&] { off_mask = off.header_mask(sample); }).join();
    EXPECT_EQ(off_mask, mask) << "pn " << pn;
  }
}

TEST(PathNonceTest, CarriesThePathIdAboveThePacketNumber) {
  // The worked example: IV 6b26114b9cba2b63a9e8dd4f, path 3, packet number 54321.
  const std::array<std::uint8_t, kIvSize> iv = {0x6b, 0x26, 0x11, 0x4b, 0x9c, 0xba, 0x2b, 0x63, 0xa9, 0xe8, 0xdd, 0x4f};
  // The path ID is XORed into the first 4 bytes and the packet number into the last 8. Path 3
  // turns 4b into 48; 54321 is 0xd431, which turns dd 4f into 09 7e.
  const std::array<std::uint8_t, kIvSize> want = {0x6b, 0x26, 0x11, 0x48, 0x9c, 0xba,
                                                  0x2b, 0x63, 0xa9, 0xe8, 0x09, 0x7e};
  EXPECT_EQ(path_nonce(iv, 3, 54321), want);
  auto plain = iv;
  plain[kIvSize - 1] ^= 0x31;
  plain[kIvSize - 2] ^= 0xd4;
  // With path 0 the first 4 bytes keep their IV values, so only the two packet number bytes
  // differ.
  EXPECT_EQ(path_nonce(iv, 0, 54321), plain);
}

// Without this instantiation the TEST_P bodies would not run. Each listed suite runs both of them.
INSTANTIATE_TEST_SUITE_P(AllSuites, SuiteTest,
                         ::testing::Values(CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384,
                                           CipherSuite::ChaCha20Poly1305Sha256));

}  // namespace
}  // namespace platform::quic::crypto

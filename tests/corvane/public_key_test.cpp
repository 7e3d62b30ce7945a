/*
 * Checks how a public key is written as text, read back and used to verify signatures. Keys come
 * from fixed repeated-byte seeds, so they are the same on every run. The parsing tests damage one
 * shared key's text or bytes and pin the error kind that comes back. The signature tests sign a
 * message, then alter the signature, message or key and expect refusal.
 */
#include "corvane/public_key.h"

#include <gtest/gtest.h>

#include <string>

#include "corvane/secret_key.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"

namespace corvane {
namespace {

std::array<std::uint8_t, 32> seed(std::uint8_t v) {
  std::array<std::uint8_t, 32> s;
  s.fill(v);
  return s;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const PublicKey& sample() {
  static const PublicKey k = SecretKey::from_bytes(seed(3)).public_key();
  return k;
}

TEST(PublicKey, TextFormsRoundTrip) {
  const PublicKey& k = sample();
  std::string b32 = platform::encoding::base32_encode(k.as_bytes());
  // 32 bytes are 256 bits: 51 characters of 5 bits carry 255, and a 52nd carries the last bit plus
  // 4 unused ones.
  ASSERT_EQ(b32.size(), 52u);
  for (const std::string& text : {k.display(), upper(b32), lower(b32)}) {
    auto back = PublicKey::from_str(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, k);
  }
  EXPECT_EQ(k.display().size(), 64u);
  EXPECT_EQ(k.debug(), "PublicKey(" + k.display() + ")");
  EXPECT_EQ(k.short_text(), k.display().substr(0, 10));
  auto z = PublicKey::from_z32(k.to_z32_text());
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(*z, k);
}

TEST(PublicKey, ParseErrorsNameTheirKind) {
  const PublicKey& k = sample();
  std::string b32 = platform::encoding::base32_encode(k.as_bytes());
  std::string bad_tail = b32;
  bad_tail.back() = 'B';  // the last character's 4 unused bits set
  struct Case {
    std::string text;
    KeyParsingKind kind;
  };
  // The expected kind follows the text's length: 64 characters give a hex error, 52 a base32
  // error, and 0, 51, 53 or 56 InvalidLength. The last row is well-formed hex, so it fails later,
  // as key data.
  const Case cases[] = {
      {upper(k.display()), KeyParsingKind::FailedToDecodeHex},
      {std::string(64, 'g'), KeyParsingKind::FailedToDecodeHex},
      {b32.substr(0, 51), KeyParsingKind::InvalidLength},
      {b32 + "A", KeyParsingKind::InvalidLength},
      {b32 + "====", KeyParsingKind::InvalidLength},
      {"", KeyParsingKind::InvalidLength},
      {upper(bad_tail), KeyParsingKind::FailedToDecodeBase32},
      {b32.substr(0, 51) + "=", KeyParsingKind::FailedToDecodeBase32},
      {"02" + std::string(62, '0'), KeyParsingKind::InvalidKeyData},
  };
  for (const auto& c : cases) {
    auto r = PublicKey::from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), key_parsing_text(c.kind));
  }
  EXPECT_EQ(key_parsing_text(KeyParsingKind::InvalidKeyData), "data is not a valid public key");
}

TEST(PublicKey, SliceAndZBase32Errors) {
  const PublicKey& k = sample();
  std::vector<std::uint8_t> bytes(k.as_bytes().begin(), k.as_bytes().end());
  // resize cuts the key to 0 or 31 bytes, or appends a zero byte to make 33.
  for (std::size_t n : {0u, 31u, 33u}) {
    std::vector<std::uint8_t> b(bytes);
    b.resize(n);
    auto r = PublicKey::try_from_slice(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), KeyParsingKind::InvalidKeyData) << n;
  }
  // Upper case is refused here, although from_str takes base32 in either case.
  auto up = PublicKey::from_z32(upper(k.to_z32_text()));
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().kind(), KeyParsingKind::FailedToDecodeBase32);
  std::vector<std::uint8_t> short_bytes(bytes.begin(), bytes.begin() + 31);
  // The text decodes cleanly to 31 bytes, so the error is about key data, not decoding.
  auto shorter = PublicKey::from_z32(platform::encoding::zbase32_encode(short_bytes));
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().kind(), KeyParsingKind::InvalidKeyData);
}

TEST(PublicKey, VerifiesOwnSignaturesAndRefusesTampering) {
  auto sk = SecretKey::from_bytes(seed(9));
  std::string msg = "kestrune signed message";
  std::span<const std::uint8_t> m(reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
  auto sig = sk.sign(m);
  EXPECT_TRUE(sk.public_key().verify(m, sig).has_value());
  auto flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(sk.public_key().verify(m, flipped).has_value());
  EXPECT_FALSE(sample().verify(m, sig).has_value());
  std::string other = msg + "!";
  EXPECT_FALSE(sk.public_key()
                   .verify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()), sig)
                   .has_value());
}

TEST(PublicKey, StrictVerificationRefusesMalleableAndSmallOrderForms) {
  auto sk = SecretKey::from_bytes(seed(5));
  std::span<const std::uint8_t> m;
  auto sig = sk.sign(m);
  ASSERT_TRUE(sk.public_key().verify(m, sig).has_value());

  // s + L verifies under the lax equation but is not a canonical scalar.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  auto malleable = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds the little-endian scalar in bytes 32 to 63 to the group order, byte by byte. For
    // example, 0x20 + 0xed = 0x10d stores 0x0d and carries 1.
    unsigned sum = malleable[32 + i] + order[i] + carry;
    malleable[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A canonical s is below L, so s + L is below 2L and fits in 32 bytes. A final carry would mean
  // the sum had wrapped and was no longer equivalent to s.
  ASSERT_EQ(carry, 0u);
  auto err = sk.public_key().verify(m, malleable);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "Invalid signature");

  // The identity is a key, but nothing verifies under it: R = identity, s = 0 satisfies the equation.
  std::array<std::uint8_t, 32> ident{};
  // A little-endian y of 1 with a clear sign bit encodes the identity point.
  ident[0] = 1;
  auto id_key = PublicKey::from_bytes(ident);
  ASSERT_TRUE(id_key.has_value());
  std::array<std::uint8_t, 64> trivial{};
  trivial[0] = 1;
  EXPECT_FALSE(id_key->verify(m, trivial).has_value());
  EXPECT_FALSE(id_key->verify(m, sig).has_value());

  // R of small order under a good key.
  auto small_r = sig;
  std::copy(ident.begin(), ident.end(), small_r.begin());
  EXPECT_FALSE(sk.public_key().verify(m, small_r).has_value());
}

}  // namespace
}  // namespace corvane

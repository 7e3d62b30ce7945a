/*
 * Checks the key that signs byte strings with keyed BLAKE3 and derives reset tokens from the same
 * signature. The sig helper wraps sign, which fills a buffer owned by the caller, so that results
 * compare as values. A fixed key pins the algorithm to the BLAKE3 library's own output, while
 * generated keys cover verification and the difference between starts.
 */
#include "platform/quic/crypto/reset_key.h"

#include <gtest/gtest.h>

#include "platform/blake3/blake3.h"

namespace platform::quic::crypto {
namespace {

std::array<std::uint8_t, 32> sig(const ResetKey& k, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  k.sign(data, out);
  return out;
}

TEST(ResetKeyTest, SignIsKeyedBlake3StableForAKeyAndDifferentAcrossStarts) {
  platform::blake3::Key raw{};
  raw.fill(7);
  const ResetKey key(raw);
  const std::vector<std::uint8_t> cid = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(sig(key, cid), platform::blake3::keyed_hash(raw, cid));
  EXPECT_EQ(sig(key, cid), sig(key, cid));
  EXPECT_EQ(ResetKey::signature_length(), 32u);
  auto a = ResetKey::generate();
  auto b = ResetKey::generate();
  EXPECT_NE(sig(*a, cid), sig(*b, cid));
  // The token is the leading part of the signature: std::equal compares just as many bytes as the
  // token has.
  const ResetToken token = key.reset_token(cid);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), sig(key, cid).begin()));
}

TEST(ResetKeyTest, VerifyNeedsExactlyTheRightThirtyTwoBytes) {
  auto key = ResetKey::generate();
  const std::vector<std::uint8_t> data = {9, 9, 9};
  auto good = sig(*key, data);
  EXPECT_TRUE(key->verify(data, good));
  EXPECT_FALSE(key->verify(data, std::span(good).first(31)));
  std::vector<std::uint8_t> longer(good.begin(), good.end());
  longer.push_back(0);
  EXPECT_FALSE(key->verify(data, longer));
  // Changing the first and the last byte catches a comparison that skips either end.
  for (std::size_t i : {std::size_t{0}, std::size_t{31}}) {
    auto bad = good;
    bad[i] ^= 0x10;
    EXPECT_FALSE(key->verify(data, bad)) << i;
  }
}

TEST(ResetKeyDeathTest, SignIntoAWrongSizedBufferStops) {
  auto key = ResetKey::generate();
  std::array<std::uint8_t, 16> small{};
  // The statement runs in a child process, whose error output must contain the quoted text.
  EXPECT_DEATH(key->sign(std::vector<std::uint8_t>{1}, small), "32 bytes");
}

}  // namespace
}  // namespace platform::quic::crypto

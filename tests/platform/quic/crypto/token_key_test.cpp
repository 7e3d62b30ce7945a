/*
 * Seals a five-byte body bound to an address, then checks that open gives it back only for the
 * same key, the same address and unaltered bytes; a refused token yields an empty optional.
 */
#include "platform/quic/crypto/token_key.h"

#include <gtest/gtest.h>

namespace platform::quic::crypto {
namespace {

TEST(TokenKeyTest, OpensOwnTokensOnlyWithTheSameAssociatedData) {
  auto key = TokenKey::generate(CipherSuite::Aes256GcmSha384);
  const std::vector<std::uint8_t> body = {1, 2, 3, 4, 5};
  const std::vector<std::uint8_t> addr = {10, 0, 0, 1};
  const auto token = key->seal(body, addr);
  EXPECT_EQ(token.size(), body.size() + TokenKey::kOverhead);
  EXPECT_EQ(key->open(token, addr), body);
  EXPECT_NE(key->seal(body, addr), token) << "each token has fresh randomness";

  EXPECT_FALSE(key->open(token, std::vector<std::uint8_t>{10, 0, 0, 2}).has_value());
  auto forged = token;
  // The token is kOverhead + 5 bytes long, so index 40 is in range only while kOverhead is at
  // least 36.
  forged[40] ^= 1;
  EXPECT_FALSE(key->open(forged, addr).has_value());
  // One byte short of the overhead, so not even an empty body could fit.
  EXPECT_FALSE(key->open(std::span(token).first(TokenKey::kOverhead - 1), addr).has_value());
  // A key of another bind (restart) opens nothing.
  EXPECT_FALSE(TokenKey::generate(CipherSuite::Aes256GcmSha384)->open(token, addr).has_value());
  // An empty body works.
  auto empty = key->seal({}, {});
  EXPECT_EQ(key->open(empty, {}), std::vector<std::uint8_t>{});
}

}  // namespace
}  // namespace platform::quic::crypto

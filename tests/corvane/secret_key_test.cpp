/*
 * Checks key derivation, signing and verification against fixed hex values, then that a generated
 * key can be rebuilt from its own bytes.
 */
#include "corvane/secret_key.h"

#include <gtest/gtest.h>

#include "platform/encoding/hex.h"

namespace corvane {
namespace {

// The decode result is dereferenced unchecked, so pass valid hex literals only.
std::vector<std::uint8_t> unhex(std::string_view s) { return *platform::encoding::hex_decode(s); }

TEST(SecretKey, DerivesAndSignsTheKnownVector) {
  auto seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  // The span has a fixed extent of 32, which the 64 hex digits above fill exactly.
  auto sk = SecretKey::from_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32));
  EXPECT_EQ(sk.public_key().display(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  auto sig = sk.sign({});
  EXPECT_EQ(platform::encoding::hex_encode(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(sk.public_key().verify({}, sig).has_value());
  // The debug text must show no key bytes.
  EXPECT_EQ(sk.debug(), "SecretKey(..)");
}

TEST(SecretKey, GeneratedKeysDifferAndRoundTripThroughTheirSeed) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  auto again = SecretKey::from_bytes(a.to_bytes());
  EXPECT_EQ(again.public_key(), a.public_key());
}

}  // namespace
}  // namespace corvane

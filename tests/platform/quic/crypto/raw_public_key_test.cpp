/*
 * Checks how an Ed25519 public key is turned into a DER SubjectPublicKeyInfo and into a server
 * name that carries the key in its first label, and how both are parsed back. Keys come from fixed
 * seeds, so results are repeatable. Each form is tested for the round trip and then with slightly
 * altered input that the parser must refuse.
 */
#include "platform/quic/crypto/raw_public_key.h"

#include <gtest/gtest.h>

#include "platform/quic/crypto/test_hex.h"

namespace platform::quic::crypto {
namespace {

using testing::hex;

Ed25519PublicKey key_of_seed(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return ed25519_public_key_from_seed(seed);
}

TEST(RawPublicKeyTest, SpkiIsTheFixedPrefixAndTheKeyAndParsesBack) {
  const auto key = key_of_seed(1);
  const auto spki = raw_public_key_spki(key);
  EXPECT_EQ(hex(std::span(spki).first(12)), "302a300506032b6570032100");
  EXPECT_EQ(key_from_raw_public_key_spki(spki), key);
  auto bad = spki;
  bad[8] ^= 1;  // another algorithm
  EXPECT_FALSE(key_from_raw_public_key_spki(bad).has_value());
  // The full encoding is 44 bytes, 12 of prefix and 32 of key, so 43 cuts off the last key byte.
  EXPECT_FALSE(key_from_raw_public_key_spki(std::span(spki).first(43)).has_value());
}

TEST(RawPublicKeyTest, SeedGivesTheRfc8032PublicKey) {
  // RFC 8032 test 1.
  std::array<std::uint8_t, 32> seed{};
  const auto s = testing::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  std::copy(s.begin(), s.end(), seed.begin());
  EXPECT_EQ(hex(ed25519_public_key_from_seed(seed)),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(ServerNameTest, EncodesAsLowerBase32HexAndParsesEitherCase) {
  const auto key = key_of_seed(2);
  const std::string name = endpoint_server_name(key);
  // 256 key bits at 5 bits a character need 52 characters (260 bits); the suffix adds 16.
  ASSERT_EQ(name.size(), 52u + 16u);
  EXPECT_EQ(name.substr(52), ".corvane.invalid");
  // The first character outside the alphabet is the dot at index 52, so the whole label is
  // lower-case base32hex.
  EXPECT_EQ(name.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), 52u);
  EXPECT_EQ(parse_endpoint_server_name(name).value(), key);
  std::string upper = name;
  for (std::size_t i = 0; i < 52; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_EQ(parse_endpoint_server_name(upper).value(), key);
}

TEST(ServerNameTest, RejectsMalformedNames) {
  const std::string label = endpoint_server_name(key_of_seed(3)).substr(0, 52);
  // The last character carries 4 unused bits: any nonzero one is refused.
  std::string dirty = label;
  // The first 51 characters hold 255 bits, so the last holds one key bit on top and is '0' or 'g'
  // when well formed. Either becomes '1' here, whose low four bits are 0001.
  dirty[51] = dirty[51] == '0' ? '1' : (dirty[51] == '1' ? '2' : '1');
  // A non-canonical encoding (y = 2^255 - 1 is not below the field prime) is no public key.
  std::array<std::uint8_t, 32> not_point{};
  // The bytes are little-endian, and the top bit of the last one is the sign of x, left clear
  // here. The prime is 2^255 - 19.
  not_point.fill(0xff);
  not_point[31] = 0x7f;
  const std::string off_curve = endpoint_server_name(not_point);
  ASSERT_FALSE(is_valid_ed25519_public_key(not_point));
  const struct {
    std::string name;
    ServerNameError error;
  } cases[] = {
      {"127.0.0.1", ServerNameError::IpAddress},
      {"::1", ServerNameError::IpAddress},
      {label + ".corvane.invalid.extra", ServerNameError::NotValidForName},
      {label + ".corvane2.invalid", ServerNameError::NotValidForName},
      {label + ".corvane", ServerNameError::NotValidForName},
      {label.substr(0, 50) + ".corvane.invalid", ServerNameError::NotValidForName},  // 31 bytes
      {label.substr(0, 51) + "w.corvane.invalid", ServerNameError::NotValidForName},  // not base32hex
      {dirty + ".corvane.invalid", ServerNameError::NotValidForName},
      {off_curve, ServerNameError::NotValidForName},
      {"", ServerNameError::NotValidForName},
  };
  for (const auto& c : cases) {
    const auto r = parse_endpoint_server_name(c.name);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace platform::quic::crypto

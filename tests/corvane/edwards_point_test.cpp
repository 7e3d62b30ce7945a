/*
 * Checks Edwards point decoding, encoding and arithmetic against libsodium and against
 * hand-written encodings.
 */
#include "corvane/edwards_point.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>

namespace corvane::detail {
namespace {

// Encodings are little-endian, so `first` is the lowest byte and `last` holds the top bits of y
// plus the sign bit 0x80.
std::array<std::uint8_t, 32> bytes_of(std::uint8_t first, std::uint8_t fill, std::uint8_t last) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  b[0] = first;
  b[31] = last;
  return b;
}

TEST(EdwardsPoint, DecompressionAgreesWithAnIndependentCheckOnCanonicalPoints) {
  ASSERT_GE(sodium_init(), 0);
  // The constant seed gives the same 400 inputs on each run.
  std::mt19937_64 rng(7);
  int accepted = 0;
  for (int i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> b;
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    b[31] &= 0x7f;  // y below 2^255 - 19 with overwhelming odds: canonical
    auto p = EdwardsPoint::decompress(b);
    bool oracle = crypto_core_ed25519_is_valid_point(b.data()) == 1;  // also refuses small order
    // The implication runs one way: libsodium also refuses points outside the prime-order
    // subgroup, which decompression may accept.
    if (oracle) {
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->compress(), b);
    }
    if (!p) {
      EXPECT_FALSE(oracle);
    }
    accepted += p.has_value();
  }
  // About half of all y values have a matching x, so some 200 of 400 should decode; the wide
  // bounds catch a decoder that accepts or refuses nearly everything.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 300);
}

TEST(EdwardsPoint, BasePointHasTheStandardEncodingAndPrimeOrder) {
  auto b = EdwardsPoint::base();
  EXPECT_EQ(b.compress(), bytes_of(0x58, 0x66, 0x66));
  EXPECT_FALSE(b.is_small_order());
  // L·B is the identity.
  std::array<std::uint8_t, 32> order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                        0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_TRUE(b.multiply(order).equals(EdwardsPoint::identity()));
  std::array<std::uint8_t, 32> two{};
  two[0] = 2;
  EXPECT_TRUE(b.multiply(two).equals(b.add(b)));
}

TEST(EdwardsPoint, SmallOrderAndNonCanonicalEncodingsStillDecompress) {
  struct Case {
    const char* what;
    std::array<std::uint8_t, 32> bytes;
    bool small_order;
  };
  // The field prime p is 2^255 - 19, which is ed ff ... ff 7f in little-endian order. One less
  // (ec) is therefore -1, and ed or ee are unreduced forms of 0 and 1.
  const Case cases[] = {
      {"identity", bytes_of(0x01, 0x00, 0x00), true},
      {"identity with the sign bit", bytes_of(0x01, 0x00, 0x80), true},
      {"y = -1 (order 2)", bytes_of(0xec, 0xff, 0x7f), true},
      {"y = 0 (order 4)", bytes_of(0x00, 0x00, 0x00), true},
      {"y = p, i.e. 0", bytes_of(0xed, 0xff, 0x7f), true},
      {"y = p + 1, i.e. 1", bytes_of(0xee, 0xff, 0x7f), true},
      {"base point", bytes_of(0x58, 0x66, 0x66), false},
  };
  for (const auto& c : cases) {
    auto p = EdwardsPoint::decompress(c.bytes);
    ASSERT_TRUE(p.has_value()) << c.what;
    EXPECT_EQ(p->is_small_order(), c.small_order) << c.what;
  }
  // y = 2 is not the y of any curve point.
  EXPECT_FALSE(EdwardsPoint::decompress(bytes_of(0x02, 0x00, 0x00)).has_value());
}

}  // namespace
}  // namespace corvane::detail

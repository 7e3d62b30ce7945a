/*
 * Exercises the store's two bounds through insert and take: tokens kept per name, where the newest
 * comes out first, and names kept in total, where inserting under a known name renews it.
 */
#include "platform/quic/crypto/token_store.h"

#include <gtest/gtest.h>

namespace platform::quic::crypto {
namespace {

std::vector<std::uint8_t> tok(std::uint8_t v) { return {v}; }

TEST(TokenStoreTest, KeepsTwoNewestTokensPerNameAndHandsEachOutOnce) {
  TokenStore store;
  store.insert("a", tok(1));
  store.insert("a", tok(2));
  store.insert("a", tok(3));  // drops 1
  EXPECT_EQ(store.take("a"), tok(3));
  EXPECT_EQ(store.take("a"), tok(2));
  EXPECT_FALSE(store.take("a").has_value());
  EXPECT_FALSE(store.take("unknown").has_value());
}

TEST(TokenStoreTest, DropsLeastRecentlyUsedNameBeyondCapacity) {
  // Room for three names with two tokens each, so the fourth name, d, forces one out.
  TokenStore store(3, 2);
  store.insert("a", tok(1));
  store.insert("b", tok(2));
  store.insert("c", tok(3));
  store.insert("a", tok(4));  // a is now most recent
  store.insert("d", tok(5));  // drops b
  EXPECT_FALSE(store.take("b").has_value());
  EXPECT_EQ(store.take("a"), tok(4));
  EXPECT_EQ(store.take("c"), tok(3));
  EXPECT_EQ(store.take("d"), tok(5));
}

}  // namespace
}  // namespace platform::quic::crypto

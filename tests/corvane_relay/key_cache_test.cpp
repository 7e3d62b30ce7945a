/*
 * Checks that KeyCache turns raw bytes into validated public keys, keeps valid ones up to its
 * capacity and drops the least recently used. Lookups through key_from_slice both fill the cache
 * and refresh a key's place in it, so the order of calls in a test decides what is evicted; len
 * and contains show the result.
 */
#include "corvane_relay/key_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvane/secret_key.h"

namespace corvane_relay {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const corvane::PublicKey& k) { return Bytes(k.as_bytes().begin(), k.as_bytes().end()); }

// Distinct because they are random: a repeat is too unlikely to matter.
std::vector<corvane::PublicKey> distinct_keys(std::size_t n) {
  std::vector<corvane::PublicKey> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(corvane::SecretKey::generate().public_key());
  return out;
}

TEST(KeyCache, HoldsTheMostRecentlyUsedKeysAndEvictsTheLeastRecentlyUsed) {
  KeyCache cache(KeyCache::kConnectionCapacity);
  // One key more than the cache holds, so that the last one forces an eviction.
  const auto keys = distinct_keys(129);
  for (std::size_t i = 0; i < 128; ++i) ASSERT_EQ(*cache.key_from_slice(bytes_of(keys[i])), keys[i]);
  EXPECT_EQ(cache.len(), 128u);
  // Key 0 used again: key 1 is now the least recently used and goes for key 128.
  ASSERT_TRUE(cache.key_from_slice(bytes_of(keys[0])));
  ASSERT_TRUE(cache.key_from_slice(bytes_of(keys[128])));
  EXPECT_EQ(cache.len(), 128u);
  EXPECT_FALSE(cache.contains(bytes_of(keys[1])));
  EXPECT_TRUE(cache.contains(bytes_of(keys[0])));
  EXPECT_TRUE(cache.contains(bytes_of(keys[128])));
  // A clone shares the map: looking key 1 up again through it validates and inserts it, evicting key 2
  // (key 0 was used after it).
  KeyCache clone = cache;
  ASSERT_EQ(*clone.key_from_slice(bytes_of(keys[1])), keys[1]);
  EXPECT_TRUE(cache.contains(bytes_of(keys[1])));
  EXPECT_FALSE(cache.contains(bytes_of(keys[2])));
  EXPECT_EQ(cache.len(), 128u);
}

TEST(KeyCache, InvalidKeysAreRefusedEveryTimeAndNeverStored) {
  // The right length but not a valid key, so it fails on its content; short_key fails on its
  // length of 31.
  Bytes bad(32, 0);
  bad[0] = 0x02;
  const Bytes short_key(31, 1);
  for (std::size_t capacity : {std::size_t{0}, std::size_t{4}}) {
    KeyCache cache(capacity);
    // The second round would show a refused key that had been stored by the first.
    for (int i = 0; i < 2; ++i) {
      auto r = cache.key_from_slice(bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), corvane::KeyParsingKind::InvalidKeyData);
      EXPECT_FALSE(cache.key_from_slice(short_key));
    }
    EXPECT_EQ(cache.len(), 0u);
  }
}

TEST(KeyCache, CapacityZeroValidatesWithoutStoring) {
  KeyCache cache(0);
  const auto keys = distinct_keys(3);
  for (const auto& k : keys) EXPECT_EQ(*cache.key_from_slice(bytes_of(k)), k);
  EXPECT_EQ(cache.len(), 0u);
  EXPECT_EQ(cache.capacity(), 0u);
}

TEST(KeyCache, EightThreadsShareOneCache) {
  KeyCache cache(16);
  const auto keys = distinct_keys(24);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 shares no factor with 24, so each thread goes through all 24 keys in every 24 steps
        // (thread 0: 0, 7, 14, 21, 4, ...), starting at its own offset t. With 16 places for 24
        // keys, lookups and evictions keep mixing.
        const auto& k = keys[static_cast<std::size_t>(i * 7 + t) % keys.size()];
        auto r = cache.key_from_slice(bytes_of(k));
        if (!r || *r != k) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // More distinct keys than places were used, so the cache must end exactly full.
  EXPECT_EQ(cache.len(), 16u);
}

}  // namespace
}  // namespace corvane_relay

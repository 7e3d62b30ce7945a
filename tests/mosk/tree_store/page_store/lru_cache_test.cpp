#include "mosk/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

namespace mosk::tree_store::page_store {
namespace {

TEST(LruMap, SecondChanceEviction) {
  LruMap<int> m;
  m.insert(1, 10);
  m.insert(2, 20);
  m.insert(3, 30);
  ASSERT_NE(m.get(1), nullptr);
  std::vector<std::uint64_t> order;
  while (auto e = m.pop_lowest_priority()) order.push_back(e->first);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_FALSE(m.pop_lowest_priority());
}

TEST(LruMap, ReinsertReplacesWithoutRequeueing) {
  LruMap<int> m;
  EXPECT_FALSE(m.insert(1, 10));
  EXPECT_EQ(m.insert(1, 11), 10);
  EXPECT_EQ(m.queue_len(), 1U);
  EXPECT_EQ(*m.get(1), 11);
}

TEST(LruMap, RemovalCyclesTheFrontOfAnOverlongQueue) {
  LruMap<int> m;
  for (int k = 0; k < 5; ++k) m.insert(k, k);
  m.get(0);
  m.remove(4);
  m.remove(3);
  EXPECT_EQ(m.queue_len(), 5U);
  m.remove(2);  // 2 entries, queue of 5: keys 0 and 1 move to the back, 0 losing its mark
  EXPECT_EQ(m.queue_len(), 5U);
  std::vector<std::uint64_t> order;
  while (auto e = m.pop_lowest_priority()) order.push_back(e->first);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(m.queue_len(), 0U);
}

// Random inserts, removals, hits and evictions against a plain map, with keys that are page offsets
// of one cache shard (equal low bits) and a small key space, so that probe runs collide, wrap around
// the table's end and are shifted back by removals.
TEST(LruMap, AgreesWithAPlainMapUnderChurn) {
  LruMap<int> m;
  std::map<std::uint64_t, int> model;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = (rng() % 300) * 131 * 4096 + 7 * 4096;
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 5) {
      case 0:
      case 1: {
        auto old = m.insert(key, value);
        auto it = model.find(key);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
        }
        model[key] = value;
        break;
      }
      case 2: {
        auto old = m.remove(key);
        auto it = model.find(key);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
          model.erase(it);
        }
        break;
      }
      case 3: {
        const int* hit = m.get(key);
        auto it = model.find(key);
        ASSERT_EQ(hit != nullptr, it != model.end());
        if (hit) {
          ASSERT_EQ(*hit, it->second);
        }
        break;
      }
      default:
        if (rng() % 4 == 0) {
          auto out = m.pop_lowest_priority();
          ASSERT_EQ(out.has_value(), !model.empty());
          if (out) {
            auto it = model.find(out->first);
            ASSERT_NE(it, model.end());
            ASSERT_EQ(out->second, it->second);
            model.erase(it);
          }
        }
    }
    ASSERT_EQ(m.len(), model.size());
  }
  std::map<std::uint64_t, int> seen;
  m.for_each([&](std::uint64_t k, int& v) { seen[k] = v; });
  EXPECT_EQ(seen, model);
  m.clear();
  EXPECT_EQ(m.len(), 0U);
  EXPECT_EQ(m.get(7 * 4096), nullptr);
}

}  // namespace
}  // namespace mosk::tree_store::page_store

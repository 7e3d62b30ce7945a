#include "mosk/tree_store/page_store/lru_cache.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mosk::tree_store::page_store

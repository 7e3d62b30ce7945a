// Temp tags released from many threads at once, while the store's task counts, lists and ends scopes.
// Also built alone under ThreadSanitizer (scripts/test).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "corvane_blobs/store/fs/temp_tag_registry.h"
#include "corvane_blobs/util/temp_tag.h"
#include "corvane_blobs/util/temp_tag_scope.h"

namespace corvane_blobs::util {
namespace {

using format::ContentFormat;
using format::Hash;
using format::HashAndFormat;

TEST(TempTagConcurrency, EightThreadsDropWhileTheStoreCountsListsAndEndsScopes) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  store::fs::TempTagRegistry reg;
  auto kept = reg.create_scope();    // stays until the end
  auto ending = reg.create_scope();  // ends while its tags are being dropped
  std::vector<HashAndFormat> values;
  for (std::uint8_t i = 0; i < 4; ++i) {
    Hash h = Hash::of(std::vector<std::uint8_t>{i});
    values.push_back({h, ContentFormat::Raw});
    values.push_back({h, ContentFormat::HashSeq});
  }
  std::vector<std::vector<TempTag>> per_thread(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const Scope scope = (i % 2 == 0) ? kept.id : ending.id;
      per_thread[t].push_back(reg.create_temp_tag(scope, values[(t + i) % values.size()]));
    }
  }
  std::weak_ptr<TempTagScope> ending_counters = ending.counters;
  ending.counters.reset();

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      per_thread[t].clear();  // every tag released here, in parallel with the others
    });
  }
  // Meanwhile the store's task keeps working on the registry.
  std::vector<TempTag> fresh;
  while (ready.load() < kThreads) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    fresh.push_back(reg.create_temp_tag(kept.id, values[i % values.size()]));
    (void)reg.list();
    if (i == 100) reg.end_scope(ending.id);
  }
  for (auto& th : threads) th.join();

  EXPECT_TRUE(ending_counters.expired());
  // Only the fresh tags are left in the kept scope.
  std::uint64_t total = 0;
  for (const auto& [hash, c] : kept.counters->counters()) total += c.raw + c.hash_seq;
  EXPECT_EQ(total, fresh.size());
  fresh.clear();
  EXPECT_TRUE(kept.counters->counters().empty());
  EXPECT_TRUE(reg.list().empty());
}

}  // namespace
}  // namespace corvane_blobs::util

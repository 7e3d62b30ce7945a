// Page allocation and page-cache hits of the storage engine, on an in-memory file. Anchors measured in
// the same run: a 4 KiB memcpy and an unordered_map lookup, the work a hit cannot avoid.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "mosk/tree_store/btree_mut.h"
#include "mosk/tree_store/range_iter.h"
#include "mosk/tree_store/page_store/page_manager.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

using namespace mosk::tree_store::page_store;

namespace {

// Each caller gets its own engine over a fresh in-memory backend, so no benchmark sees pages
// another left behind. The 64 MiB asked for leaves room for the largest page set here, 4096 pages
// of 4 KiB, which is 16 MiB.
std::unique_ptr<PageManager> manager() {
  support::mosk::NewFileOptions o;
  o.usable_bytes = 64ULL << 20;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

void BM_AllocateFree(benchmark::State& state) {
  auto pm = manager();
  auto tracker = AllocatedPageTracker::ignoring();
  const std::size_t bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    // The number outlives the inner block while the page handle does not: the handle is gone
    // before free() is called on its page.
    PageNumber n;
    {
      auto page = pm->allocate(bytes, tracker);
      n = page->page_number();
      benchmark::DoNotOptimize(page->bytes().data());
    }
    pm->free(n, tracker);
  }
}
BENCHMARK(BM_AllocateFree)->Arg(4096)->Arg(65536);

// Allocate 1024 pages in a row (the write buffer grows), then free them: allocation under churn.
void BM_AllocateBatch(benchmark::State& state) {
  auto pm = manager();
  auto tracker = AllocatedPageTracker::ignoring();
  std::vector<PageNumber> pages;
  for (auto _ : state) {
    pages.clear();
    for (int i = 0; i < 1024; ++i) pages.push_back(pm->allocate(4096, tracker)->page_number());
    // Freeing the whole batch brings the live page count back to where the iteration began, so
    // later iterations don't run on an ever fuller file.
    for (const auto& p : pages) pm->free(p, tracker);
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_AllocateBatch);

// Setup writes and commits 4096 pages, then reads each once, so that the timed loop measures
// repeat reads. The argument, 0 or 1, is cast straight to PageHint and so depends on that enum's
// numeric values.
void BM_CacheHit(benchmark::State& state) {
  auto pm = manager();
  auto tracker = AllocatedPageTracker::ignoring();
  std::vector<PageNumber> pages;
  for (int i = 0; i < 4096; ++i) pages.push_back(pm->allocate(4096, tracker)->page_number());
  (void)pm->commit(std::nullopt, std::nullopt, mosk::TransactionId{2}, false, ShrinkPolicy::Never);
  for (const auto& p : pages) (void)pm->get_page(p, PageHint::Clean);
  std::size_t i = 0;
  const auto hint = static_cast<PageHint>(state.range(0));
  for (auto _ : state) {
    // The mask wraps the index only because the page count is a power of two: 4095 is followed by
    // 0. Change the count and the mask together.
    auto page = pm->get_page(pages[i++ & 4095], hint);
    benchmark::DoNotOptimize(page->bytes().data());
  }
}
BENCHMARK(BM_CacheHit)->Arg(0)->Arg(1)->ArgName("hint");

// The statics are shared by all threads of a run. Thread 0 fills them before its loop, and the
// library holds every thread at the loop's start until all have arrived, so the others must not
// touch them earlier. Since statics outlive a run, the next one replaces the manager and clears
// the page numbers.
void BM_CacheHitThreads(benchmark::State& state) {
  static std::unique_ptr<PageManager> pm;
  static std::vector<PageNumber> pages;
  if (state.thread_index() == 0) {
    pm = manager();
    pages.clear();
    auto tracker = AllocatedPageTracker::ignoring();
    for (int i = 0; i < 4096; ++i) pages.push_back(pm->allocate(4096, tracker)->page_number());
    (void)pm->commit(std::nullopt, std::nullopt, mosk::TransactionId{2}, false, ShrinkPolicy::Never);
    for (const auto& p : pages) (void)pm->get_page(p, PageHint::Clean);
  }
  // Staggers the starting pages: threads 0 to 3 begin at 0, 977, 1954 and 2931.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    auto page = pm->get_page(pages[i++ & 4095], PageHint::Clean);
    benchmark::DoNotOptimize(page->bytes().data());
  }
}
BENCHMARK(BM_CacheHitThreads)->Threads(1)->Threads(4);

// Inserts of 32-byte keys with 40-byte values into one write transaction's tree (pages taken from
// the write buffer, no commit), and point lookups in a tree of 100,000 entries.
std::vector<std::uint8_t> bench_key(std::uint64_t i) {
  std::vector<std::uint8_t> k(32);
  // Multiplying by an odd constant modulo 2^64 maps distinct indexes to distinct values, so keys
  // never repeat, and consecutive indexes land far apart in byte order.
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
  // The eight bytes of x, lowest first, repeat four times, each XORed with its position. For i = 1
  // the key starts 0x15, 0x7D; for i = 0 it is simply 0 to 31.
  for (int b = 0; b < 32; ++b) k[b] = static_cast<std::uint8_t>(x >> ((b % 8) * 8)) ^ static_cast<std::uint8_t>(b);
  return k;
}

void BM_BtreeInsert(benchmark::State& state) {
  const mosk::tree_store::TreeSpec spec{32, std::nullopt, mosk::tree_store::bytewise_order};
  const std::vector<std::uint8_t> value(40, 7);
  // Runs on across iterations: the first tree gets keys 0 to 9999, the second 10000 to 19999.
  std::uint64_t i = 0;
  for (auto _ : state) {
    // Building the manager, the empty tree and the keys is kept off the clock.
    state.PauseTiming();
    auto pm = manager();
    mosk::tree_store::BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<mosk::tree_store::WriteState>());
    std::vector<std::vector<std::uint8_t>> keys;
    for (int n = 0; n < 10000; ++n) keys.push_back(bench_key(i++));
    state.ResumeTiming();
    for (const auto& k : keys) benchmark::DoNotOptimize(tree.insert(k, value));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BtreeInsert)->Unit(benchmark::kMillisecond);

void BM_BtreeLookup(benchmark::State& state) {
  const mosk::tree_store::TreeSpec spec{32, std::nullopt, mosk::tree_store::bytewise_order};
  auto pm = manager();
  mosk::tree_store::BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<mosk::tree_store::WriteState>());
  const std::vector<std::uint8_t> value(40, 7);
  for (std::uint64_t n = 0; n < 100000; ++n) (void)tree.insert(bench_key(n), value);
  // Has to come before the commit, which takes the root it returns.
  auto root = *tree.finalize_dirty_checksums();
  (void)pm->commit(root, std::nullopt, mosk::TransactionId{2}, false, ShrinkPolicy::Never);
  std::vector<std::vector<std::uint8_t>> keys;
  // The highest index is 4095 * 24 + 1 = 98281, below 100,000, so every lookup finds its key.
  for (std::uint64_t n = 0; n < 4096; ++n) keys.push_back(bench_key(n * 24 + 1));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(tree.get(keys[i++ & 4095]));
}
BENCHMARK(BM_BtreeLookup);

// A full scan of a committed tree of 100,000 entries.
void BM_BtreeRangeScan(benchmark::State& state) {
  const mosk::tree_store::TreeSpec spec{32, std::nullopt, mosk::tree_store::bytewise_order};
  auto pm = manager();
  mosk::tree_store::BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<mosk::tree_store::WriteState>());
  const std::vector<std::uint8_t> value(40, 7);
  for (std::uint64_t n = 0; n < 100000; ++n) (void)tree.insert(bench_key(n), value);
  auto root = *tree.finalize_dirty_checksums();
  (void)pm->commit(root, std::nullopt, mosk::TransactionId{2}, false, ShrinkPolicy::Never);
  for (auto _ : state) {
    auto it = mosk::tree_store::RangeIter::make(*pm, root->page_number, spec, PageHint::Clean,
                                                mosk::tree_store::Bound::unbounded(), mosk::tree_store::Bound::unbounded());
    std::size_t n = 0;
    // The result has two layers: the outer must hold something before the inner is examined, and
    // an empty inner one ends the scan.
    while (auto e = it->next_entry()) {
      if (!*e) break;
      benchmark::DoNotOptimize((*e)->value().data());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_BtreeRangeScan)->Unit(benchmark::kMillisecond);

void BM_AnchorMemcpy4K(benchmark::State& state) {
  std::vector<char> a(4096, 1), b(4096);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), 4096);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_AnchorMemcpy4K);

void BM_AnchorMapLookup(benchmark::State& state) {
  std::unordered_map<std::uint64_t, int> m;
  // Keys are multiples of 4096, spaced like page offsets, and the timed loop asks only for keys
  // present.
  for (std::uint64_t i = 0; i < 4096; ++i) m[i * 4096] = 1;
  std::uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find((i++ & 4095) * 4096));
}
BENCHMARK(BM_AnchorMapLookup);

}  // namespace

BENCHMARK_MAIN();

#include "mosk/tree_store/page_store/buddy_allocator.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "mosk/little_endian.h"

namespace mosk::tree_store::page_store {
namespace {

// The free blocks as (order, first page), read back through the public queries.
std::set<std::pair<int, std::uint32_t>> free_blocks(const BuddyAllocator& a) {
  std::set<std::pair<int, std::uint32_t>> out;
  for (std::uint32_t page = 0; page < a.len();) {
    bool found = false;
    for (int k = a.max_order(); k >= 0; --k) {
      if (page % (1U << k) == 0 && a.is_free_block(page, static_cast<std::uint8_t>(k))) {
        out.insert({k, page});
        page += 1U << k;
        found = true;
        break;
      }
    }
    if (!found) ++page;
  }
  return out;
}

using Blocks = std::set<std::pair<int, std::uint32_t>>;

TEST(PageBitmap, LevelsAndSerialisedForm) {
  EXPECT_EQ(PageBitmap(1U << 20, 1U << 20).height(), 4U);
  EXPECT_EQ(PageBitmap(256, 1U << 20).height(), 4U);
  PageBitmap b(100, 100);
  std::vector<std::uint8_t> bytes;
  b.to_bytes(bytes);
  ASSERT_EQ(b.height(), 2U);
  // height, two end offsets, root level (len 2, one word), leaf level (len 100, two words)
  EXPECT_EQ(detail::load_le<std::uint32_t>(&bytes[0]), 2U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&bytes[12]), 2U);
  EXPECT_EQ(detail::load_le<std::uint32_t>(&bytes[24]), 100U);
  EXPECT_EQ(bytes.size(), 12U + 12U + 20U);
  b.clear(70);
  b.clear(3);
  EXPECT_EQ(b.find_first_unset(), 3U);
  bytes.clear();
  b.to_bytes(bytes);
  auto back = PageBitmap::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

// The ranged search agrees with a scan of the leaf bits, across summary words and at the edges.
TEST(PageBitmap, FirstUnsetInARangeAgreesWithAScan) {
  std::mt19937 rng(7);
  for (const std::uint32_t len : {1U, 64U, 65U, 4096U, 9000U}) {
    PageBitmap b(len, 1U << 20);
    // Sparse clear bits, so that whole leaf words (and whole summary words) stay full.
    for (std::uint32_t i = 0; i < len; ++i) {
      if (rng() % 700 == 0) b.clear(i);
    }
    for (int probe = 0; probe < 300; ++probe) {
      const std::uint32_t start = rng() % (len + 2);
      const std::uint32_t end = start + rng() % (len + 2);
      std::optional<std::uint32_t> want;
      for (std::uint32_t i = start; i < std::min(end, len) && !want; ++i) {
        if (!b.get(i)) want = i;
      }
      ASSERT_EQ(b.find_first_unset_in(start, end), want) << "len " << len << " [" << start << ", " << end << ")";
    }
  }
}

TEST(BuddyAllocator, NewAllocatorCoversPagesLargestFirst) {
  const BuddyAllocator a(13, 8);
  EXPECT_EQ(a.max_order(), 3);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}, {2, 8}, {0, 12}}));
}

TEST(BuddyAllocator, SplitAndMerge) {
  BuddyAllocator a(8, 8);
  EXPECT_EQ(a.alloc(0), 0U);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 1}, {1, 2}, {2, 4}}));
  a.free(0, 0);
  EXPECT_EQ(free_blocks(a), (Blocks{{3, 0}}));
  // The last block of an odd-sized region has its buddy beyond the bitmap.
  BuddyAllocator odd(5, 8);
  EXPECT_EQ(odd.alloc(2), 0U);
  EXPECT_EQ(odd.alloc(0), 4U);
  odd.free(4, 0);
  EXPECT_EQ(free_blocks(odd), (Blocks{{0, 4}}));
}

TEST(BuddyAllocator, GrowAndShrink) {
  BuddyAllocator a(5, 16);
  ASSERT_EQ(a.max_order(), 4);
  a.resize(16);
  EXPECT_EQ(free_blocks(a), (Blocks{{4, 0}}));
  a.resize(5);
  EXPECT_EQ(free_blocks(a), (Blocks{{2, 0}, {0, 4}}));
  EXPECT_EQ(a.len(), 5U);
}

TEST(BuddyAllocator, TrailingRegionKeepsAllOrders) {
  BuddyAllocator a(3, 1U << 10);
  EXPECT_EQ(a.max_order(), 10);
  EXPECT_FALSE(a.alloc(4));
  EXPECT_EQ(a.highest_free_order(), 1);
  EXPECT_EQ(a.trailing_free_pages(), 3U);
}

// Random allocate / free / resize against a naive set of free pages; every so often the allocator is
// serialised and read back, and must come back equal and keep behaving the same.
TEST(BuddyAllocator, AgreesWithANaiveModel) {
  constexpr std::uint32_t kMax = 256;
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    std::uint32_t len = 1 + rng() % kMax;
    BuddyAllocator a(len, kMax);
    std::set<std::uint32_t> free_pages;
    for (std::uint32_t p = 0; p < len; ++p) free_pages.insert(p);
    std::map<std::uint32_t, int> live;  // first page -> order
    for (int step = 0; step < 600; ++step) {
      const auto op = rng() % 10;
      if (op < 5) {
        const auto order = static_cast<std::uint8_t>(rng() % 5);
        const auto got = a.alloc(order);
        // The model can serve the order when some aligned block of it is entirely free.
        std::optional<std::uint32_t> model;
        for (std::uint32_t start = 0; start + (1U << order) <= len && !model; start += 1U << order) {
          bool all = true;
          for (std::uint32_t p = start; p < start + (1U << order); ++p) all = all && free_pages.count(p);
          if (all) model = start;
        }
        ASSERT_EQ(got.has_value(), model.has_value()) << "seed " << seed << " step " << step;
        if (!got) continue;
        const std::uint32_t first = *got << order;
        for (std::uint32_t p = first; p < first + (1U << order); ++p) ASSERT_EQ(free_pages.erase(p), 1U);
        live[first] = order;
      } else if (op < 9 && !live.empty()) {
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        a.free(it->first >> it->second, static_cast<std::uint8_t>(it->second));
        for (std::uint32_t p = it->first; p < it->first + (1U << it->second); ++p) free_pages.insert(p);
        live.erase(it);
      } else {
        // Grow freely; shrink only over free pages at the end.
        std::uint32_t lowest_end = 0;
        for (const auto& [first, order] : live) lowest_end = std::max(lowest_end, first + (1U << order));
        const std::uint32_t n = lowest_end + rng() % (kMax - lowest_end + 1);
        if (n == 0) continue;
        a.resize(n);
        for (std::uint32_t p = n; p < len; ++p) free_pages.erase(p);
        for (std::uint32_t p = len; p < n; ++p) free_pages.insert(p);
        len = n;
      }
      std::uint32_t counted = 0;
      for (const auto& [order, first] : free_blocks(a)) counted += 1U << order;
      ASSERT_EQ(counted, free_pages.size()) << "seed " << seed << " step " << step;
      // The next free page of a range is the model's, whatever order of block holds it.
      const std::uint32_t from = rng() % (len + 1);
      const std::uint32_t to = from + rng() % (len + 1);
      const auto next = free_pages.lower_bound(from);
      const std::optional<std::uint32_t> want =
          next != free_pages.end() && *next < to ? std::optional<std::uint32_t>(*next) : std::nullopt;
      ASSERT_EQ(a.next_free_page(from, to), want) << "seed " << seed << " step " << step;
      if (step % 50 == 0) {
        auto back = BuddyAllocator::from_bytes(a.to_bytes());
        ASSERT_TRUE(back) << back.error().message();
        ASSERT_EQ(*back, a);
        a = std::move(*back);
      }
    }
  }
}

TEST(BuddyAllocator, DamagedRecordsAreCorruptionNotCrashes) {
  BuddyAllocator a(300, 1024);
  a.alloc(3);
  a.alloc(0);
  const auto good = a.to_bytes();
  ASSERT_TRUE(BuddyAllocator::from_bytes(good));
  // Every truncation, and single-byte corruption at every offset, decodes or fails cleanly.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = BuddyAllocator::from_bytes(std::span<const std::uint8_t>(good.data(), n));
    EXPECT_FALSE(r) << n;
  }
  std::mt19937 rng(3);
  for (std::size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto r = BuddyAllocator::from_bytes(bad);
    if (r) {
      // Whatever decoded must stay usable: searching, allocating and serialising never trip an assertion.
      while (r->alloc(0)) {
      }
      (void)r->to_bytes();
    }
  }
}

}  // namespace
}  // namespace mosk::tree_store::page_store

#include "mosk/tree_store/page_store/allocators.h"

#include <gtest/gtest.h>

#include "mosk/tree_store/page_store/allocator_state.h"

namespace mosk::tree_store::page_store {
namespace {

TEST(RegionTracker, FreedBuddiesMarkOnlyUpToTheirOwnOrder) {
  // Two regions of 8 pages; region 0 is filled with order-2 blocks, so an order-3 request fails there.
  Allocators a(DatabaseLayout(RegionLayout(8, 0, 4096), 2, std::nullopt));
  EXPECT_EQ(a.try_allocate(2), (PageNumber{0, 0, 2}));
  EXPECT_EQ(a.try_allocate(2), (PageNumber{0, 1, 2}));
  EXPECT_EQ(a.try_allocate(3), (PageNumber{1, 0, 3}));  // region 0 is marked full from order 3
  a.free({0, 0, 2});
  a.free({0, 1, 2});  // merges into an order-3 block in region 0
  EXPECT_FALSE(a.try_allocate(3));  // the tracker still skips region 0 at order 3
  EXPECT_EQ(a.try_allocate(2), (PageNumber{0, 0, 2}));
}

TEST(RegionTracker, RoundTrips) {
  RegionTracker t(3);
  t.mark_free(5, 1);
  t.mark_full(2, 1);
  auto back = RegionTracker::from_bytes(t.to_bytes());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->find_free(1), 1U);
  EXPECT_FALSE(back->find_free(2));
  auto truncated = t.to_bytes();
  truncated.resize(truncated.size() - 1);
  EXPECT_FALSE(RegionTracker::from_bytes(truncated));
}

TEST(Allocators, ResizeFollowsTheLayout) {
  const RegionLayout full(16, 0, 4096);
  Allocators a(DatabaseLayout(full, 0, RegionLayout(5, 0, 4096)));
  a.resize_to(DatabaseLayout(full, 2, RegionLayout(3, 0, 4096)));
  ASSERT_EQ(a.region_allocators.size(), 3U);
  EXPECT_EQ(a.region_allocators[0].len(), 16U);
  EXPECT_EQ(a.region_allocators[2].len(), 3U);
  EXPECT_EQ(a.try_allocate(4), (PageNumber{0, 0, 4}));
  a.resize_to(DatabaseLayout(full, 1, RegionLayout(2, 0, 4096)));
  ASSERT_EQ(a.region_allocators.size(), 2U);
  EXPECT_EQ(a.region_allocators[1].len(), 2U);
}

TEST(Allocators, SavedStateMustFitTheLayout) {
  const DatabaseLayout layout(RegionLayout(64, 0, 4096), 1, RegionLayout(10, 0, 4096));
  Allocators a(layout);
  a.try_allocate(2);
  const auto r0 = a.region_allocators[0].to_bytes();
  const auto r1 = a.region_allocators[1].to_bytes();
  const auto tracker = a.region_tracker.to_bytes();
  std::vector<std::span<const std::uint8_t>> regions{r0, r1};
  auto back = Allocators::from_saved(layout, regions, tracker);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);
  std::vector<std::span<const std::uint8_t>> swapped{r1, r0};
  EXPECT_FALSE(Allocators::from_saved(layout, swapped, tracker));
  std::vector<std::span<const std::uint8_t>> one{r0};
  EXPECT_FALSE(Allocators::from_saved(layout, one, tracker));
}

// The state is saved before the closing commit trims the free end of the file; loading fits it to the
// trimmed layout, but never cuts off a page that is in use.
TEST(Allocators, SavedStateOfTheUntrimmedFileFitsTheTrimmedLayout) {
  const RegionLayout full(64, 0, 4096);
  const DatabaseLayout saved_layout(full, 2, RegionLayout(10, 0, 4096));
  Allocators a(saved_layout);
  ASSERT_TRUE(a.try_allocate(3));
  a.region_allocators[2].record_alloc(1, 0);  // page 1 of the trailing region in use
  std::vector<std::vector<std::uint8_t>> bytes;
  for (const auto& r : a.region_allocators) bytes.push_back(r.to_bytes());
  const auto tracker = a.region_tracker.to_bytes();
  std::vector<std::span<const std::uint8_t>> regions(bytes.begin(), bytes.end());
  struct Case {
    const char* name;
    DatabaseLayout layout;
    bool fits;
  };
  const Case cases[] = {
      {"same layout", saved_layout, true},
      {"last region trimmed", DatabaseLayout(full, 2, RegionLayout(3, 0, 4096)), true},
      {"page in use cut off", DatabaseLayout(full, 2, RegionLayout(1, 0, 4096)), false},
      {"region in use cut off", DatabaseLayout(full, 2, std::nullopt), false},
      {"free region trimmed, one in use beyond it", DatabaseLayout(full, 1, RegionLayout(8, 0, 4096)), false},
      {"longer than saved", DatabaseLayout(full, 2, RegionLayout(12, 0, 4096)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = Allocators::from_saved(c.layout, regions, tracker);
    ASSERT_EQ(back.has_value(), c.fits);
    if (!c.fits) continue;
    Allocators want = a;
    want.resize_to(c.layout);
    EXPECT_EQ(*back, want);
  }
  // A whole free region beyond the trimmed end is dropped.
  Allocators b(saved_layout);
  std::vector<std::vector<std::uint8_t>> b_bytes;
  for (const auto& r : b.region_allocators) b_bytes.push_back(r.to_bytes());
  std::vector<std::span<const std::uint8_t>> b_regions(b_bytes.begin(), b_bytes.end());
  auto trimmed = Allocators::from_saved(DatabaseLayout(full, 2, std::nullopt), b_regions, b.region_tracker.to_bytes());
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->region_allocators.size(), 2U);
}

// A saved record whose free blocks overlap would hand a page out twice: it decodes, but is refused.
TEST(Allocators, SavedStateWithOverlappingFreeBlocksIsRefused) {
  const DatabaseLayout layout(RegionLayout(16, 0, 4096), 0, RegionLayout(16, 0, 4096));
  Allocators a(layout);
  ASSERT_EQ(a.try_allocate(0), (PageNumber{0, 0, 0}));
  ASSERT_EQ(a.try_allocate(1), (PageNumber{0, 1, 1}));
  EXPECT_TRUE(a.region_allocators[0].free_blocks_are_disjoint());
  const auto tracker = a.region_tracker.to_bytes();
  {
    const auto sound = a.region_allocators[0].to_bytes();
    const std::span<const std::uint8_t> regions[] = {sound};
    EXPECT_TRUE(Allocators::from_saved(layout, regions, tracker));
  }
  // What a damaged record says: the whole region is one free block, while its pieces are listed
  // as free (and allocated) at lower orders too.
  a.region_allocators[0].free(0, 4);
  EXPECT_FALSE(a.region_allocators[0].free_blocks_are_disjoint());
  const auto overlapping = a.region_allocators[0].to_bytes();
  ASSERT_TRUE(BuddyAllocator::from_bytes(overlapping));
  const std::span<const std::uint8_t> regions[] = {overlapping};
  auto loaded = Allocators::from_saved(layout, regions, tracker);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::Corrupted);
}

TEST(AllocatorStateKey, StoredFormAndOrder) {
  EXPECT_EQ(AllocatorStateKey::for_region(0x01020304).to_bytes(), (std::array<std::uint8_t, 5>{3, 4, 3, 2, 1}));
  EXPECT_EQ(AllocatorStateKey::region_tracker().to_bytes(), (std::array<std::uint8_t, 5>{4, 0, 0, 0, 0}));
  EXPECT_EQ(AllocatorStateKey::transaction_id().to_bytes(), (std::array<std::uint8_t, 5>{5, 0, 0, 0, 0}));
  using B = std::vector<std::uint8_t>;
  struct Case {
    B a, b;
    std::optional<std::strong_ordering> want;
  };
  const Case cases[] = {
      {{0, 9, 9, 9, 9}, {2}, std::strong_ordering::equal},
      {{2}, {3, 0, 0, 0, 0}, std::strong_ordering::less},
      {{3, 1, 0, 0, 0}, {3, 0, 1, 0, 0}, std::strong_ordering::less},
      {{3, 0, 0, 0, 0x80}, {4, 0, 0, 0, 0}, std::strong_ordering::less},
      {{5, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, std::strong_ordering::greater},
      {{}, {4, 0, 0, 0, 0}, std::nullopt},
      {{6, 0, 0, 0, 0}, {4, 0, 0, 0, 0}, std::nullopt},
      {{3, 0, 0}, {4, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(AllocatorStateKey::compare(c.a, c.b), c.want);
}

}  // namespace
}  // namespace mosk::tree_store::page_store

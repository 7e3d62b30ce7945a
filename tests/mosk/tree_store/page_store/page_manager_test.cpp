#include "mosk/tree_store/page_store/page_manager.h"

#include <gtest/gtest.h>

#include <map>

#include "mosk/little_endian.h"
#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store::page_store {
namespace {

using support::mosk::FaultInjectingBackend;
using support::mosk::FaultState;
using support::mosk::MemoryBackend;
using support::mosk::MemoryFile;
using support::mosk::new_page_manager;
using support::mosk::NewFileOptions;

constexpr std::uint32_t kManagerPage = 4096;

std::unique_ptr<PageManager> memory_manager(NewFileOptions o = {}, std::shared_ptr<MemoryFile> file = nullptr) {
  if (!file) file = std::make_shared<MemoryFile>();
  return new_page_manager(std::make_unique<MemoryBackend>(file), o);
}

TEST(PageManager, AllocationSizesPickTheSmallestOrder) {
  auto pm = memory_manager();
  auto tracker = AllocatedPageTracker::tracking();
  struct Case {
    std::size_t bytes;
    std::uint8_t order;
  };
  for (const Case& c : {Case{1, 0}, Case{4096, 0}, Case{4097, 1}, Case{8192, 1}, Case{8193, 2}, Case{65536, 4}}) {
    auto page = pm->allocate(c.bytes, tracker);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page_number().page_order, c.order) << c.bytes;
    EXPECT_EQ(page->bytes().size(), std::size_t{kManagerPage} << c.order);
    EXPECT_TRUE(pm->uncommitted(page->page_number()));
    EXPECT_TRUE(tracker.pages().count(page->page_number()));
  }
}

TEST(PageManager, IsAllocatedSeesEveryPageOfABlock) {
  auto pm = memory_manager();
  auto tracker = AllocatedPageTracker::tracking();
  PageNumber a, b;
  {
    auto one = pm->allocate(kManagerPage, tracker);
    auto two = pm->allocate(2 * kManagerPage, tracker);
    ASSERT_TRUE(one && two);
    a = one->page_number();
    b = two->page_number();
  }
  EXPECT_TRUE(pm->is_allocated(a));
  EXPECT_TRUE(pm->is_allocated(b));
  // Page a's order-1 block holds a free page beside it; b's order-2 block holds free pages too.
  EXPECT_FALSE(pm->is_allocated(PageNumber{a.region, a.page_index / 2, 1}));
  EXPECT_FALSE(pm->is_allocated(PageNumber{b.region, b.page_index / 2, 2}));
  EXPECT_FALSE(pm->is_allocated(PageNumber{5, 0, 0}));  // outside the layout
  pm->free(b, tracker);
  EXPECT_FALSE(pm->is_allocated(b));
}

TEST(PageManager, GrowthFollowsTheFileShape) {
  struct Case {
    std::uint32_t full_regions;
    std::uint32_t trailing_pages;
    std::uint8_t order;
    std::uint32_t want_full;
    std::uint32_t want_trailing;
  };
  const Case cases[] = {
      {0, 16, 0, 0, 32},  // a lone partial region doubles
      {0, 16, 4, 0, 48},  // or grows by twice the request, when that is more
      {3, 0, 0, 4, 0},
      {3, 60, 0, 4, 0},   // completing the trailing region leaves room for twice the request
      {3, 60, 1, 5, 0},   // it would not: one more full region besides
  };
  for (const Case& c : cases) {
    NewFileOptions o;
    o.region_pages = 64;
    o.usable_bytes = (std::uint64_t{c.full_regions} * 64 + c.trailing_pages) * kManagerPage;
    auto pm = memory_manager(o);
    auto tracker = AllocatedPageTracker::ignoring();
    // Use every page, then ask for one more block of the given order.
    for (std::uint64_t n = 0; n < std::uint64_t{c.full_regions} * 64 + c.trailing_pages; ++n) {
      ASSERT_TRUE(pm->allocate(kManagerPage, tracker));
    }
    ASSERT_TRUE(pm->allocate(std::size_t{kManagerPage} << c.order, tracker));
    const auto layout = pm->layout();
    EXPECT_EQ(layout.num_full_regions(), c.want_full) << c.full_regions << "+" << c.trailing_pages;
    EXPECT_EQ(layout.trailing_region_layout() ? layout.trailing_region_layout()->num_pages() : 0, c.want_trailing)
        << c.full_regions << "+" << c.trailing_pages << " order " << int(c.order);
  }
}

// A commit writes a header describing the grown layout; the growth must already be on disk then, or a
// power cut could keep the header and lose the length.
TEST(PageManager, GrowthIsDurableBeforeAnyPageInItIsWritten) {
  auto fault = std::make_shared<FaultState>();
  NewFileOptions o;
  o.region_pages = 64;
  o.usable_bytes = 16 * kManagerPage;
  auto pm = new_page_manager(std::make_unique<FaultInjectingBackend>(fault), o);
  auto tracker = AllocatedPageTracker::ignoring();
  const auto before = pm->layout().len();
  for (int n = 0; n <= 16; ++n) ASSERT_TRUE(pm->allocate(kManagerPage, tracker));
  ASSERT_GT(pm->layout().len(), before);
  EXPECT_EQ(fault->crash_image().size(), pm->layout().len());
}

TEST(PageManager, RepairRefusesAPageReachedTwiceOrOutsideTheFile) {
  auto pm = memory_manager();
  pm->begin_repair();
  ASSERT_TRUE(pm->mark_page_allocated(PageNumber{0, 4, 1}));
  const auto regions = pm->layout().num_regions();
  for (const PageNumber& p : {PageNumber{0, 4, 1}, PageNumber{0, 9, 0}, PageNumber{0, 2, 2}, PageNumber{regions, 0, 0},
                              PageNumber{0, 0, 21}, PageNumber{0, 1U << 19, 0}}) {
    auto r = pm->mark_page_allocated(p);
    ASSERT_FALSE(r) << p.to_string();
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
  }
  EXPECT_TRUE(pm->mark_page_allocated(PageNumber{0, 5, 1}));
}

TEST(PageManager, FreedPageLeavesBothCachesAndNeverReachesTheFile) {
  auto file = std::make_shared<MemoryFile>();
  auto pm = memory_manager({}, file);
  auto tracker = AllocatedPageTracker::tracking();
  PageNumber n;
  {
    auto page = pm->allocate(kManagerPage, tracker);
    n = page->page_number();
    page->bytes_mut()[0] = 0x5A;
  }
  pm->free(n, tracker);
  EXPECT_FALSE(pm->uncommitted(n));
  EXPECT_TRUE(tracker.pages().empty());
  const auto offset = pm->layout().page_offset(n);
  ASSERT_TRUE(pm->storage().flush());
  EXPECT_EQ(file->snapshot()[offset], 0);
  const auto reads = file->read_count();
  ASSERT_TRUE(pm->get_page(n, PageHint::None));
  EXPECT_EQ(file->read_count(), reads + 1);
}

// Single pages are taken next-fit: after the previous one, in holes below the free end of the region,
// and only then from the lowest free page (which may be the free end). A rollback puts the search
// back where the last commit left it.
TEST(PageManager, SinglePagesAreTakenNextFitBelowTheFreeEnd) {
  auto pm = memory_manager();
  auto tracker = AllocatedPageTracker::tracking();
  std::vector<PageNumber> p;
  for (int i = 0; i < 8; ++i) p.push_back(pm->allocate(kManagerPage, tracker)->page_number());
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(p[i], (PageNumber{0, i, 0}));
  // Holes at 1, 3 and 5; the free end starts at 8.
  for (const int i : {1, 3, 5}) pm->free(p[i], tracker);
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, TransactionId{2}, false, ShrinkPolicy::Never));

  auto next = AllocatedPageTracker::tracking();
  auto take = [&] { return pm->allocate(kManagerPage, next)->page_number().page_index; };
  EXPECT_EQ(take(), 1U);  // nothing free after page 7 but the free end: the lowest hole
  EXPECT_EQ(take(), 3U);
  pm->free(PageNumber{0, 1, 0}, next);  // a hole behind the search is not taken before the one ahead
  EXPECT_EQ(take(), 5U);
  EXPECT_EQ(take(), 1U);
  EXPECT_EQ(take(), 8U);  // no hole left: the free end, page after page
  EXPECT_EQ(take(), 9U);
  // A large page is still the lowest free block of its order.
  EXPECT_EQ(pm->allocate(2 * kManagerPage, next)->page_number(), (PageNumber{0, 5, 1}));

  pm->rollback_uncommitted_writes();
  auto again = AllocatedPageTracker::tracking();
  EXPECT_EQ(pm->allocate(kManagerPage, again)->page_number().page_index, 1U);
  EXPECT_EQ(pm->allocate(kManagerPage, again)->page_number().page_index, 3U);
}

TEST(PageManager, CommittedPagesAreNotFreedDirectly) {
  auto pm = memory_manager();
  auto tracker = AllocatedPageTracker::tracking();
  PageNumber n = pm->allocate(kManagerPage, tracker)->page_number();
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, TransactionId{2}, false, ShrinkPolicy::Never));
  EXPECT_FALSE(pm->uncommitted(n));
  auto next = AllocatedPageTracker::tracking();
  const Allocators before = pm->allocators();
  EXPECT_FALSE(pm->free_if_uncommitted(n, next));
  EXPECT_EQ(pm->allocators(), before);
  PageNumber m = pm->allocate(kManagerPage, next)->page_number();
  EXPECT_NE(m, n);
  EXPECT_TRUE(pm->free_if_uncommitted(m, next));
}

TEST(PageManager, PageNumbersOutsideTheFileAreCorruption) {
  auto pm = memory_manager();
  const auto regions = pm->layout().num_regions();
  for (const PageNumber& p : {PageNumber{regions, 0, 0}, PageNumber{0, 1U << 19, 0}, PageNumber{0, 0, 21},
                              PageNumber{0, 0xFFFFF, 0}, PageNumber{0, 1, 20}}) {
    auto r = pm->get_page(p, PageHint::None);
    ASSERT_FALSE(r) << p.to_string();
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Corrupted);
    EXPECT_FALSE(pm->get_page_mut(p));
  }
}

TEST(PageManager, CommitShrinksTheEndOfTheFile) {
  struct Case {
    std::uint32_t full_regions;
    std::uint32_t pages;      // data pages of the last region
    std::uint32_t used;       // pages allocated from its start
    ShrinkPolicy policy;
    std::uint32_t removed;
  };
  const Case cases[] = {
      {0, 1000, 400, ShrinkPolicy::Default, 300},
      {0, 1000, 600, ShrinkPolicy::Default, 0},
      {0, 1000, 0, ShrinkPolicy::Maximum, 999},
      {0, 1000, 600, ShrinkPolicy::Never, 0},
      {1, 1024, 0, ShrinkPolicy::Default, 1024},  // a whole free last region goes
  };
  for (const Case& c : cases) {
    NewFileOptions o;
    o.region_pages = 1024;
    o.usable_bytes = (std::uint64_t{c.full_regions} * 1024 + c.pages) * kManagerPage;
    auto file = std::make_shared<MemoryFile>();
    auto pm = memory_manager(o, file);
    const auto before = pm->layout();
    const std::uint32_t last = before.num_regions() - 1;
    auto tracker = AllocatedPageTracker::ignoring();
    // Use every page, then give back the last region's pages from `used` on.
    std::vector<PageNumber> pages;
    for (std::uint64_t i = 0; i < std::uint64_t{c.full_regions} * 1024 + c.pages; ++i) {
      auto page = pm->allocate(kManagerPage, tracker);
      ASSERT_TRUE(page);
      pages.push_back(page->page_number());
    }
    ASSERT_EQ(pm->layout(), before);
    for (const PageNumber& p : pages) {
      if (p.region == last && p.page_index >= c.used) pm->free(p, tracker);
    }
    ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, TransactionId{2}, false, c.policy));
    EXPECT_EQ(before.len() - pm->layout().len(), std::uint64_t{c.removed} * kManagerPage) << c.pages << "/" << c.used;
    EXPECT_EQ(file->snapshot().size(), pm->layout().len());
  }
}

// Every prefix of a commit's file calls can fail. Each failure is reported, leaves `needs_recovery`
// set and the in-memory header at the previous commit, and what a crash leaves on disk decodes to a
// sound primary slot holding either the old or the new commit, never anything else.
TEST(PageManager, CommitFailingAtEveryStepLeavesOldOrNewState) {
  for (bool two_phase : {false, true}) {
    for (std::uint64_t n = 0;; ++n) {
      auto state = std::make_shared<FaultState>();
      auto pm = new_page_manager(std::make_unique<FaultInjectingBackend>(state), NewFileOptions{});
      auto tracker = AllocatedPageTracker::ignoring();
      TreeRoot root;
      {
        auto page = pm->allocate(kManagerPage, tracker);
        root = TreeRoot{page->page_number(), 77, 1};
      }
      ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{2}, two_phase, ShrinkPolicy::Never));
      {
        auto page = pm->allocate(kManagerPage, tracker);
        root = TreeRoot{page->page_number(), 88, 2};
      }
      state->fail_at(n);
      auto r = pm->commit(root, std::nullopt, TransactionId{3}, two_phase, ShrinkPolicy::Never);
      auto image = state->crash_image();
      ASSERT_GE(image.size(), kDbHeaderSize);
      auto decoded = decode_file_header(std::span<const std::uint8_t, kDbHeaderSize>(image.data(), kDbHeaderSize));
      ASSERT_TRUE(decoded);
      DatabaseHeader h = decoded->first;
      ASSERT_TRUE(pick_primary_slot(h, decoded->second));
      const auto id = h.primary().transaction_id.value;
      if (r) {
        EXPECT_EQ(id, 3U);
        EXPECT_FALSE(pm->needs_recovery());
        break;
      }
      EXPECT_TRUE(pm->needs_recovery()) << n;
      EXPECT_EQ(pm->header().primary().transaction_id, TransactionId{2});
      EXPECT_TRUE(id == 2 || id == 3) << n;
      EXPECT_EQ(h.primary().user_root->checksum, id == 2 ? Checksum{77} : Checksum{88});
      // No commit may follow until the file is reopened.
      EXPECT_EQ(pm->commit(root, std::nullopt, TransactionId{4}, two_phase, ShrinkPolicy::Never).error().kind(),
                StorageErrorKind::PreviousIo);
    }
  }
}

// The "allocator_state" table as a map; inserts allocate and free a page each, as copy-on-write
// inserts do, so saving the state changes the state being saved.
class MapTable final : public AllocatorStateTable {
 public:
  MapTable(PageManager& pm, AllocatedPageTracker& tracker) : pm_(pm), tracker_(tracker) {}
  Result<std::optional<std::vector<std::uint8_t>>, StorageError> get(const AllocatorStateKey& key) override {
    auto it = map_.find(bytes(key));
    if (it == map_.end()) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(it->second);
  }
  Result<void, StorageError> insert(const AllocatorStateKey& key, std::span<const std::uint8_t> value) override {
    auto page = pm_.allocate(grow_by_ ? (std::size_t{kManagerPage} << 12) : kManagerPage, tracker_);
    if (!page) return unexpected(page.error());
    grow_by_ = false;
    pages_.push_back(page->page_number());
    map_[bytes(key)].assign(value.begin(), value.end());
    return {};
  }
  Result<void, StorageError> insert_inplace(const AllocatorStateKey& key, std::span<const std::uint8_t> value) override {
    auto& stored = map_.at(bytes(key));
    EXPECT_GE(stored.size(), value.size());
    std::copy(value.begin(), value.end(), stored.begin());
    return {};
  }
  Result<void, StorageError> clear() override {
    ++clears;
    map_.clear();
    for (const auto& p : pages_) pm_.free(p, tracker_);
    pages_.clear();
    return {};
  }
  void grow_on_next_insert() { grow_by_ = true; }
  int clears = 0;

 private:
  static std::vector<std::uint8_t> bytes(const AllocatorStateKey& k) {
    auto a = k.to_bytes();
    return {a.begin(), a.end()};
  }
  PageManager& pm_;
  AllocatedPageTracker& tracker_;
  std::map<std::vector<std::uint8_t>, std::vector<std::uint8_t>> map_;
  std::vector<PageNumber> pages_;
  bool grow_by_ = false;
};

TEST(PageManager, SavedAllocatorStateRoundTripsAndRetriesAfterGrowth) {
  NewFileOptions o;
  o.region_pages = 1U << 12;
  o.usable_bytes = std::uint64_t{1U << 12} * kManagerPage;  // exactly one region: the next big page needs another
  auto pm = memory_manager(o);
  auto tracker = AllocatedPageTracker::tracking();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pm->allocate(kManagerPage * (i + 1), tracker));
  MapTable table(*pm, tracker);
  EXPECT_EQ(pm->is_valid_allocator_state(table), false);
  table.grow_on_next_insert();
  const auto regions_before = pm->layout().num_regions();
  ASSERT_TRUE(store_allocator_state(*pm, table, TransactionId{2}, [] { return Result<void, StorageError>(); }));
  EXPECT_EQ(table.clears, 1);
  EXPECT_GT(pm->layout().num_regions(), regions_before);
  const Allocators saved = pm->allocators();
  ASSERT_TRUE(pm->commit(std::nullopt, std::nullopt, TransactionId{2}, true, ShrinkPolicy::Never));
  EXPECT_EQ(pm->is_valid_allocator_state(table), true);
  ASSERT_TRUE(pm->load_allocator_state(table));
  EXPECT_EQ(pm->allocators(), saved);
}

TEST(PageManager, MalformedTransactionIdEntryMeansInvalidState) {
  auto pm = memory_manager();
  auto tracker = AllocatedPageTracker::ignoring();
  MapTable table(*pm, tracker);
  const std::uint8_t short_id[4] = {0, 0, 0, 0};
  ASSERT_TRUE(table.insert(AllocatorStateKey::transaction_id(), short_id));
  EXPECT_EQ(pm->is_valid_allocator_state(table), false);
  EXPECT_EQ(pm->load_allocator_state(table).error().kind(), StorageErrorKind::Corrupted);
}

}  // namespace
}  // namespace mosk::tree_store::page_store

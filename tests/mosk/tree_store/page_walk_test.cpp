/*
 * Tests two traversals of a B-tree in 512-byte pages: the walk that reports page numbers and the
 * iterator that returns entries. Trees built by `fill` are compared with a plain recursive walk,
 * damaged in place in their root page, or read through a backend that is told to fail. Damage must
 * surface as a `Corrupted` error instead of an endless descent, and a failed read as one `Io`
 * error followed by the end. The last test checks that guards taken from entries keep their bytes
 * after the tree has been emptied and refilled.
 */
#include "mosk/tree_store/page_walk.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/btree.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using V = std::vector<std::uint8_t>;

constexpr TreeSpec kSpec{std::nullopt, std::nullopt, bytewise_order};

support::mosk::NewFileOptions small_file() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  return o;
}

// The high byte comes first so that bytewise order equals numeric order: 255 is {0x00, 0xFF} and
// sorts before 256, {0x01, 0x00}. This holds for `i` from 0 to 65535.
V walk_key(int i) { return V{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)}; }

// A tree of `count` entries with 40-byte values in 512-byte pages (about 9 entries a leaf).
BtreeMut fill(PageManager& pm, int count) {
  BtreeMut tree(std::nullopt, kSpec, pm, std::make_shared<WriteState>());
  for (int i = 0; i < count; ++i) KESTRUNE_ASSERT(tree.insert(walk_key(i), V(40, static_cast<std::uint8_t>(i))), "insert");
  return tree;
}

// The pages below `page` in the order a walk must give them, read with the accessors alone.
void reference_walk(PageManager& pm, const PageNumber& page, std::vector<PageNumber>& out) {
  // Recorded before its children, so the expected order is a parent, then the whole subtree of
  // each child from left to right.
  out.push_back(page);
  auto ref = pm.get_page(page, PageHint::None);
  // A failed assertion returns from this call alone. The callers carry on, so the list is then
  // merely shorter and the test is already marked as failed.
  ASSERT_TRUE(ref);
  // Byte 0 holds the page type. Anything but a branch ends the recursion.
  if (ref->bytes()[0] != kPageTypeBranch) return;
  auto branch = BranchAccessor::make(ref->bytes(), std::nullopt);
  for (std::size_t c = 0; c < branch->child_count(); ++c) reference_walk(pm, *branch->child_page(c), out);
}

// Every page the walk reports, until its end or its first error (returned as the second member).
std::pair<std::vector<PageNumber>, std::optional<StorageError>> run(PageWalk walk) {
  std::vector<PageNumber> out;
  for (;;) {
    // The result has two layers: the outer one tells an error from success, and the inner one is
    // empty once the walk is over.
    auto next = walk.next();
    if (!next) {
      auto after = walk.next();  // the walk has ended
      EXPECT_TRUE(after && !*after);
      return {out, next.error()};
    }
    if (!*next) return {out, std::nullopt};
    out.push_back(**next);
  }
}

TEST(PageWalk, ReportsEveryPageOnceParentsFirst) {
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), small_file());
  for (const int count : {1, 20, 2000}) {
    SCOPED_TRACE(count);
    BtreeMut tree = fill(*pm, count);
    std::vector<PageNumber> want;
    reference_walk(*pm, tree.root()->page_number, want);
    auto walk = PageWalk::make(*pm, tree.root()->page_number, kSpec, PageHint::None);
    ASSERT_TRUE(walk);
    auto [got, error] = run(std::move(*walk));
    EXPECT_FALSE(error);
    EXPECT_EQ(got, want);
    // Comparing with the reference would not reveal a page that both walks visit twice, so the
    // numbers are also checked for duplicates.
    const std::unordered_set<PageNumber, page_store::PageNumberHash> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), got.size());
    if (count == 1) {
      EXPECT_EQ(got.size(), 1U);
    }
    if (count == 20) {  // one branch root and its leaves
      auto root = pm->get_page(got[0], PageHint::None);
      EXPECT_EQ(got.size(), 1 + BranchAccessor::make(root->bytes(), std::nullopt)->child_count());
    }
    if (count == 2000) {
      // At about 9 entries a leaf, 2000 entries need some 222 leaves, so 200 is a loose lower
      // bound even before the branches are counted.
      EXPECT_GT(got.size(), 200U);
    }
  }
}

// Damage that a walk over an unverified file can meet ends it with `Corrupted`, never a loop, a
// crash or a read outside a page.
TEST(PageWalk, DamagedTreesEndTheWalk) {
  // One way to break the root page, with the text its error message must contain. `damage` gets
  // the raw bytes of a root that is a branch, since the tree holds 2000 entries; `self` is the
  // root's own page number.
  struct Case {
    const char* name;
    void (*damage)(std::span<std::uint8_t> root, const PageNumber& self);
    const char* detail;
  };
  const Case cases[] = {
      {"child points back at the root",
       [](std::span<std::uint8_t> root, const PageNumber& self) {
         // A branch keeps its key count k at offset 2, then 16 bytes for each of its k + 1
         // children from offset 8, then the 8-byte child slots. With k = 3 the slots begin at 8 +
         // 64 = 72, and the write below hits the last one, at 72 + 24 = 96.
         const std::size_t k = detail::load_le<std::uint16_t>(root.data() + 2);
         detail::store_le<std::uint64_t>(root.data() + 8 + 16 * (k + 1) + 8 * k, self.to_le());
       },
       "is reached twice in one tree"},
      {"two slots name one child",
       [](std::span<std::uint8_t> root, const PageNumber&) {
         const std::size_t k = detail::load_le<std::uint16_t>(root.data() + 2);
         const std::size_t slots = 8 + 16 * (k + 1);
         // Copies slot 0 over slot 1, so two neighbouring children carry the same page number.
         std::copy_n(root.data() + slots, 8, root.data() + slots + 8);
       },
       "is reached twice in one tree"},
      {"child slots beyond the page",
       [](std::span<std::uint8_t> root, const PageNumber&) { detail::store_le<std::uint16_t>(root.data() + 2, 60000); },
       "Branch page children exceed the page"},
      {"unknown page type", [](std::span<std::uint8_t> root, const PageNumber&) { root[0] = 7; }, "is not a tree page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), small_file());
    BtreeMut tree = fill(*pm, 2000);
    const PageNumber root = tree.root()->page_number;
    {
      // The scope ends the mutable handle before the walk opens the same page.
      auto mut = pm->get_page_mut(root);
      ASSERT_TRUE(mut);
      c.damage(mut->bytes_mut(), root);
    }
    auto walk = PageWalk::make(*pm, root, kSpec, PageHint::None);
    std::optional<StorageError> error;
    // The damage may be noticed while the walk is being made or in a later step. Both places are
    // accepted; the kind and the message are what count.
    if (!walk) {
      error = walk.error();
    } else {
      error = run(std::move(*walk)).second;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), StorageErrorKind::Corrupted);
    EXPECT_NE(error->message().find(c.detail), std::string::npos) << error->message();
  }
}

// A child that points back up the tree makes every path endless: lookups, iteration, seeks, inserts
// and removals stop at the depth no tree reaches instead of looping (the failed writes mark the
// transaction failed).
TEST(RangeIter, AChildPointingBackUpIsCorruptedNotALoop) {
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), small_file());
  BtreeMut tree = fill(*pm, 20);
  const PageNumber root = tree.root()->page_number;
  {
    auto mut = pm->get_page_mut(root);
    // A branch with k keys has k + 1 children, hence `<=`. Each slot is overwritten, so whichever
    // key is sought, the descent leads back to the root. With k = 2 the slots written are at 56,
    // 64 and 72.
    for (std::size_t c = 0; c <= detail::load_le<std::uint16_t>(mut->bytes().data() + 2); ++c) {
      const std::size_t k = detail::load_le<std::uint16_t>(mut->bytes().data() + 2);
      detail::store_le<std::uint64_t>(mut->bytes_mut().data() + 8 + 16 * (k + 1) + 8 * c, root.to_le());
    }
  }
  auto whole = RangeIter::make(*pm, root, kSpec, PageHint::None, Bound::unbounded(), Bound::unbounded());
  // Making the iterator already descends towards a first entry, so the error comes from `make` and
  // not from a later step.
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), StorageErrorKind::Corrupted);
  auto ranged = RangeIter::make(*pm, root, kSpec, PageHint::None, Bound::included(walk_key(3)), Bound::unbounded());
  ASSERT_FALSE(ranged);
  EXPECT_EQ(ranged.error().kind(), StorageErrorKind::Corrupted);
  auto view = Btree::make(tree.root(), PageHint::None, TransactionGuard::fake(), *pm, kSpec);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->get(walk_key(3)).error().kind(), StorageErrorKind::Corrupted);
  EXPECT_EQ(tree.get(walk_key(3)).error().kind(), StorageErrorKind::Corrupted);
  // The failed lookups above leave the write state usable. The insert below is the first call to
  // set the flag.
  EXPECT_FALSE(tree.write_state()->failed);
  EXPECT_EQ(tree.insert(walk_key(3), V{1}).error().kind(), StorageErrorKind::Corrupted);
  EXPECT_TRUE(tree.write_state()->failed);
  EXPECT_EQ(tree.remove(walk_key(3)).error().kind(), StorageErrorKind::Corrupted);
}

// A read that fails while the front steps, or while the walk descends: the error once, then the end.
TEST(RangeIter, AFailedReadWhileSteppingEndsTheIteration) {
  auto faults = std::make_shared<support::mosk::FaultState>();
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::FaultInjectingBackend>(faults),
                                            small_file());
  BtreeMut tree = fill(*pm, 20);
  auto root = *tree.finalize_dirty_checksums();
  ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
  // Empties the cache so that the following reads have to reach the backend; a leaf served from
  // memory would hide the fault.
  pm->storage().invalidate_cache_all();

  auto view = Btree::make(root, PageHint::Clean, TransactionGuard::fake(), *pm, kSpec);
  ASSERT_TRUE(view);
  auto it = view->iter();
  ASSERT_TRUE(it);
  auto first = it->next_entry();
  ASSERT_TRUE(first && *first);
  const std::size_t in_first_leaf = LeafAccessor::make((*first)->page.bytes(), std::nullopt, std::nullopt)->num_pairs();
  // Starts at 1 because one entry has been taken already. The loop uses up the first leaf, so the
  // step after it must load another page, and that is the read the fault hits.
  for (std::size_t i = 1; i < in_first_leaf; ++i) ASSERT_TRUE(it->next_entry().value());
  faults->fail_at(0);
  auto failed = it->next_entry();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StorageErrorKind::Io);
  auto after = it->next_entry();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  // Entries handed out before the failure stay readable.
  EXPECT_EQ(V((*first)->key().begin(), (*first)->key().end()), walk_key(0));
}

TEST(RangeIter, EntriesAsGuardsOutliveTheIteratorAndTheTree) {
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), small_file());
  // Declared outside the block so that the guards outlive the tree, the view and the iterator, but
  // after `pm`, so that they are destroyed before the page manager.
  std::vector<std::pair<ValueGuard, ValueGuard>> kept;
  {
    BtreeMut tree = fill(*pm, 30);
    auto view = Btree::read_only_view(tree, TransactionGuard::fake());
    ASSERT_TRUE(view);
    auto it = view->iter();
    ASSERT_TRUE(it);
    for (;;) {
      auto e = it->next_entry();
      ASSERT_TRUE(e);
      if (!*e) break;
      kept.push_back(std::move(**e).into_guards());
    }
    // Emptying the tree frees or rewrites every page the guards stand on.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(tree.remove(walk_key(i)).value());
    // The refill uses 0xEE, a value that none of the original entries had (0 to 29), so a guard
    // standing on a reused page would show it.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(tree.insert(walk_key(i), V(40, 0xEE)));
  }
  ASSERT_EQ(kept.size(), 30U);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(V(kept[i].first.value().begin(), kept[i].first.value().end()), walk_key(i));
    EXPECT_EQ(V(kept[i].second.value().begin(), kept[i].second.value().end()), V(40, static_cast<std::uint8_t>(i)));
  }
}

}  // namespace
}  // namespace mosk::tree_store

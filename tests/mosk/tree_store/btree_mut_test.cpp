/*
 * Exercises a writable copy-on-write B-tree on small in-memory pages, mainly by comparing it with
 * a std::map that goes through the same changes. Changes go through a BtreeMut, which leaves
 * pending checksums behind; finalising turns them into real ones, and only then are the subtree
 * verified and the root committed. Independently of the tree's own lookups, a recursive walk reads
 * raw pages back to check content, order and height. The remaining tests pin down single rules:
 * when a page may be edited where it lies, how range bounds behave, and what damage to a page
 * leads to.
 */
#include "mosk/tree_store/btree_mut.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/branch_builder.h"
#include "mosk/tree_store/leaf_accessor.h"
#include "mosk/tree_store/drain_iter.h"
#include "mosk/tree_store/range_iter.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageHint;
using page_store::PageManager;
using page_store::PageNumber;
using page_store::TreeRoot;
using V = std::vector<std::uint8_t>;

// Pages of 512 bytes fill after a few entries, so short tests already reach splits and several
// levels. Each call makes its own backend, so trees of different tests share no pages.
std::unique_ptr<PageManager> small_pages() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  o.usable_bytes = 1 << 20;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

// Filled by one walk from a root. Entries are appended, so a second walk needs a fresh object.
struct Walk {
  std::vector<std::pair<V, V>> entries;
  std::size_t height = 0;
};

// Every entry in tree order, read with the accessors alone, and the tree's height.
void walk(PageManager& pm, const PageNumber& page, const TreeSpec& spec, Walk& out, std::size_t depth = 1) {
  auto ref = pm.get_page(page, PageHint::None);
  // A failed ASSERT returns from this call only; the callers above it carry on with what was
  // gathered, and the test is still marked as failed.
  ASSERT_TRUE(ref);
  out.height = std::max(out.height, depth);
  // The first byte of a page tells its type and so which accessor may read it.
  if (ref->bytes()[0] == kPageTypeLeaf) {
    auto leaf = LeafAccessor::make(ref->bytes(), spec.fixed_key, spec.fixed_value);
    for (std::size_t i = 0; i < leaf->num_pairs(); ++i) {
      auto e = leaf->entry(i);
      ASSERT_TRUE(e);
      out.entries.emplace_back(V(e->first.begin(), e->first.end()), V(e->second.begin(), e->second.end()));
    }
    return;
  }
  auto branch = BranchAccessor::make(ref->bytes(), spec.fixed_key);
  ASSERT_TRUE(branch);
  // Visiting the children from left to right is what puts the entries in key order; the root
  // counts as depth 1.
  for (std::size_t c = 0; c < branch->child_count(); ++c) walk(pm, *branch->child_page(c), spec, out, depth + 1);
}

// The entries of `it` until its end.
std::vector<std::pair<V, V>> drain_iter(RangeIter it) {
  std::vector<std::pair<V, V>> out;
  for (;;) {
    // Two results end the loop: an empty optional is the normal end, and an error is recorded by
    // the EXPECT and then ends it too, so a broken tree cannot loop here.
    auto e = it.next_entry();
    EXPECT_TRUE(e);
    if (!e || !*e) return out;
    out.emplace_back(V((*e)->key().begin(), (*e)->key().end()), V((*e)->value().begin(), (*e)->value().end()));
  }
}

// Turns the tree's three-way key order into the strict less-than that std::map needs, so that
// model and tree sort alike. The result of the order is dereferenced unchecked, so keys must have
// the width the order accepts.
struct OrderLess {
  KeyOrder order;
  bool operator()(const V& a, const V& b) const { return *order(a, b) < 0; }
};

// Random inserts (of new and present keys), removals, ranges, drains and lookups against a std::map, over several
// transactions (one of them aborted, the last one emptying the tree key by key): contents and order,
// lengths, displaced values, and after each transaction's finalisation, and after the abort, the
// checksums of the whole tree.
TEST(BtreeMut, AgreesWithAMapAcrossTransactions) {
  struct Shape {
    const char* name;
    TreeSpec spec;
  };
  // The four shapes cover each mix of fixed and variable width for keys and values. The last one
  // has zero-width values, so there only the keys and the count carry information.
  const Shape shapes[] = {
      {"variable/variable", {std::nullopt, std::nullopt, bytewise_order}},
      {"fixed16/variable", {16, std::nullopt, transaction_id_with_pagination_order}},
      {"variable/fixed33", {std::nullopt, 33, bytewise_order}},
      {"fixed8/fixed0", {8, 0, savepoint_id_order}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto pm = small_pages();
    // The seed is fixed and the generator restarts for each shape, so a failure shows up again
    // when the same build is run again.
    std::mt19937 rng(42);
    std::map<V, V, OrderLess> model(OrderLess{shape.spec.order});
    std::optional<TreeRoot> root;
    std::size_t max_height = 0;
    auto random_bytes = [&](std::optional<std::uint32_t> fixed, std::size_t max) {
      // For variable widths the length is below max, and one draw in eight allows three times
      // that: with max 200 a value has 0 to 199 bytes, or up to 599, more than one 512-byte page.
      // max must not be zero, because it is a divisor.
      V v(fixed ? *fixed : rng() % (rng() % 8 == 0 ? 3 * max : max));
      for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 4);  // few symbols: many shared prefixes
      return v;
    };
    std::size_t kept_root = 0;  // inserts into a pending root that left its page where it was
    for (std::uint64_t txn = 2; txn < 9; ++txn) {
      // A new state per transaction, so that the freed pages and the failure flag checked below
      // belong to this transaction alone.
      auto state = std::make_shared<WriteState>();
      BtreeMut tree(root, shape.spec, *pm, state);
      // Copies of root and model as they were before the transaction; the abort below returns to
      // both together.
      const std::optional<TreeRoot> committed_root = root;
      const auto committed_model = model;
      std::vector<V> written;  // keys stored in this transaction: every page on their paths is its own
      for (int step = 0; step < 600; ++step) {
        if (rng() % 10 == 0 && !written.empty()) {
          // Replacement in place, within its contract: a key of this transaction, a value no longer.
          const V& key = written[rng() % written.size()];
          auto it = model.find(key);
          // A key stays in `written` after a later step removes it, so it may be gone from the
          // model by now.
          if (it == model.end()) continue;
          // The added 1 keeps the divisor above zero when the old value is empty. For an old value
          // of 10 bytes the draw is below 11, or now and then below 33, and the resize cuts it
          // back to 10. A fixed-width value already has the old size and is not changed.
          V value = random_bytes(shape.spec.fixed_value, it->second.size() + 1);
          value.resize(std::min(value.size(), it->second.size()));
          const TreeRoot before = *tree.root();
          ASSERT_TRUE(tree.insert_inplace(key, value));
          ASSERT_EQ(tree.root()->page_number, before.page_number);
          ASSERT_EQ(tree.root()->length, before.length);
          ASSERT_EQ(tree.root()->checksum, kPendingChecksum);
          it->second = value;
          auto got = tree.get(key);
          ASSERT_TRUE(got && got->has_value());
          ASSERT_EQ(V((*got)->value().begin(), (*got)->value().end()), value);
          continue;
        }
        // Height is sampled during the transaction as well, since removals and drains may have
        // shrunk the tree again by its end.
        if (step % 100 == 99 && tree.root()) {
          Walk w;
          walk(*pm, tree.root()->page_number, shape.spec, w);
          max_height = std::max(max_height, w.height);
        }
        // One key in four is taken from the model, so that replacements, successful removals and
        // hits happen often; the others are mostly new or absent.
        V key = (!model.empty() && rng() % 4 == 0) ? std::next(model.begin(), rng() % model.size())->first
                                                   : random_bytes(shape.spec.fixed_key, 24);
        if (rng() % 5 == 0) {
          auto removed = tree.remove(key);
          ASSERT_TRUE(removed) << removed.error().message();
          auto it = model.find(key);
          ASSERT_EQ(removed->has_value(), it != model.end());
          if (it != model.end()) {
            ASSERT_EQ(V((*removed)->value().begin(), (*removed)->value().end()), it->second);
            model.erase(it);
          }
          // An emptied tree has no root at all, which counts as length zero.
          ASSERT_EQ(tree.root() ? tree.root()->length : 0, model.size());
          continue;
        }
        if (rng() % 8 == 0) {
          // A range with random bounds of every kind, also reversed or empty ones.
          auto bound = [&]() {
            const auto kind = rng() % 3;
            const V k = random_bytes(shape.spec.fixed_key, 24);
            return kind == 0 ? Bound::included(k) : kind == 1 ? Bound::excluded(k) : Bound::unbounded();
          };
          const Bound start = bound(), end = bound();
          auto it = RangeIter::make(*pm, tree.root() ? std::optional(tree.root()->page_number) : std::nullopt,
                                    shape.spec, PageHint::None, start, end);
          ASSERT_TRUE(it);
          std::vector<std::pair<V, V>> want;
          // The model filters with the tree's own key order, which for the fixed-width shapes need
          // not be plain byte order. With reversed bounds each key fails one of the tests, so the
          // expected range is empty.
          const auto& less = model.key_comp();
          for (const auto& [k, v] : model) {
            if (start.kind == Bound::Kind::Included && less(k, start.key)) continue;
            if (start.kind == Bound::Kind::Excluded && !less(start.key, k)) continue;
            if (end.kind == Bound::Kind::Included && less(end.key, k)) continue;
            if (end.kind == Bound::Kind::Excluded && !less(k, end.key)) continue;
            want.emplace_back(k, v);
          }
          // Seven ranges in eight are only read; the eighth goes on to the drain, which also
          // removes what it returns.
          if (rng() % 8 != 0) {
            ASSERT_EQ(drain_iter(std::move(*it)), want);
            continue;
          }
          // Drain the same range, sometimes stopping early: what was handed out is gone, the rest stays.
          // Small ranges drain to their end; large ones stop early (the tree must keep growing).
          const std::size_t stop_after = want.size() <= 16 ? want.size() : rng() % 12;
          std::vector<std::pair<V, V>> drained;
          {
            // The enclosing block ends the iterator's life before the root and its length are
            // read, also when the drain stopped early.
            auto drain = DrainIter::make(tree, start, end);
            ASSERT_TRUE(drain);
            while (drained.size() < stop_after) {
              auto e = drain->next();
              ASSERT_TRUE(e) << e.error().message();
              if (!*e) break;
              drained.emplace_back(V((*e)->key().begin(), (*e)->key().end()), V((*e)->value().begin(), (*e)->value().end()));
            }
          }
          want.resize(drained.size());
          ASSERT_EQ(drained, want);
          for (const auto& [k, v] : drained) model.erase(k);
          ASSERT_EQ(tree.root() ? tree.root()->length : 0, model.size());
          continue;
        }
        if (rng() % 3 == 0) {
          auto got = tree.get(key);
          ASSERT_TRUE(got);
          auto it = model.find(key);
          ASSERT_EQ(got->has_value(), it != model.end());
          if (it != model.end()) {
            ASSERT_EQ(V((*got)->value().begin(), (*got)->value().end()), it->second);
          }
          continue;
        }
        V value = random_bytes(shape.spec.fixed_value, 200);
        // A copy taken before the insert, because the insert changes the root. A pending checksum
        // beforehand means that this transaction wrote the root, so an unchanged page number
        // afterwards counts as an edit in place.
        const std::optional<TreeRoot> before = tree.root();
        auto displaced = tree.insert(key, value);
        if (before && before->checksum == kPendingChecksum && tree.root()->page_number == before->page_number) {
          ++kept_root;
        }
        written.push_back(key);
        ASSERT_TRUE(displaced) << displaced.error().message();
        auto it = model.find(key);
        ASSERT_EQ(displaced->has_value(), it != model.end());
        if (it != model.end()) {
          ASSERT_EQ(V((*displaced)->value().begin(), (*displaced)->value().end()), it->second);
        }
        // The model changes only after the displaced value has been compared with the old entry.
        model[key] = value;
        ASSERT_EQ(tree.root()->length, model.size());
      }
      // The last transaction removes the remaining keys in random order and is neither finalised
      // nor committed. A walk at every sixteenth size catches entries lost while the tree shrinks,
      // which the final check for an empty root could not show.
      if (txn == 8) {
        while (!model.empty()) {
          const V key = std::next(model.begin(), rng() % model.size())->first;
          auto removed = tree.remove(key);
          ASSERT_TRUE(removed && removed->has_value());
          model.erase(key);
          if (model.size() % 16 == 0 && tree.root()) {
            Walk w;
            walk(*pm, tree.root()->page_number, shape.spec, w);
            ASSERT_EQ(w.entries.size(), model.size());
          }
        }
        EXPECT_FALSE(tree.root());
        continue;
      }
      // The finalised root carries a real checksum in place of the pending one. It must come
      // before verification and commit, and the next transaction starts from it.
      auto finalized = tree.finalize_dirty_checksums();
      ASSERT_TRUE(finalized);
      root = *finalized;
      if (txn == 4) {
        // Abort, after finalizing: every page of the transaction goes back, and the committed tree
        // reads exactly as before it began (no committed page was edited in place).
        if (root) {
          // This has to run before the rollback, which takes the transaction's pages away.
          EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum, shape.spec), true);
        }
        pm->rollback_uncommitted_writes();
        model = committed_model;
        root = committed_root;
        ASSERT_TRUE(root);
        EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum, shape.spec), true);
        const std::vector<std::pair<V, V>> expected(model.begin(), model.end());
        Walk w;
        walk(*pm, root->page_number, shape.spec, w);
        ASSERT_EQ(w.entries, expected);
        auto whole = RangeIter::make(*pm, root->page_number, shape.spec, PageHint::None, Bound::unbounded(),
                                     Bound::unbounded());
        ASSERT_TRUE(whole);
        ASSERT_EQ(drain_iter(std::move(*whole)), expected);
        continue;
      }
      if (!root) {  // drains may have emptied it
        EXPECT_TRUE(model.empty());
        ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{txn}, false, page_store::ShrinkPolicy::Never));
        continue;
      }
      {
        auto verified = verify_subtree_checksums(*pm, root->page_number, root->checksum, shape.spec);
        ASSERT_TRUE(verified) << verified.error().message();
        EXPECT_TRUE(*verified);
      }
      // The tree is unchanged and only the expected root checksum is off by one, so a verification
      // that ignored the given checksum would be noticed here.
      EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum + 1, shape.spec), false);
      Walk w;
      walk(*pm, root->page_number, shape.spec, w);
      const std::vector<std::pair<V, V>> expected(model.begin(), model.end());
      ASSERT_EQ(w.entries, expected);
      auto whole = RangeIter::make(*pm, root->page_number, shape.spec, PageHint::None, Bound::unbounded(),
                                   Bound::unbounded());
      ASSERT_TRUE(whole);
      ASSERT_EQ(drain_iter(std::move(*whole)), expected);
      max_height = std::max(max_height, w.height);
      EXPECT_FALSE(state->failed);
      ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{txn}, false, page_store::ShrinkPolicy::Never));
      // Later transactions copy committed pages instead of writing them; the replaced ones are listed.
      if (txn > 2) {
        // Transaction 2 starts without a tree and has no committed page to replace, hence the
        // exception for it.
        EXPECT_FALSE(state->freed_pages.empty());
      }
    }
    EXPECT_GE(max_height, 3U);  // splits and merges reached every level
    EXPECT_GT(kept_root, 0U);   // pages of the transaction were edited in place
  }
}

// Starts from no root at all and grows a single leaf until it splits. The new root must then be a
// branch with one separator between two children.
TEST(BtreeMut, FirstInsertAndRootSplit) {
  auto pm = small_pages();
  auto state = std::make_shared<WriteState>();
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, state);
  ASSERT_TRUE(tree.insert(V{1}, V{1}));
  EXPECT_EQ(tree.root()->length, 1U);
  EXPECT_EQ(tree.root()->checksum, kPendingChecksum);
  // Sized so that few inserts are needed. A leaf takes 4 bytes, 8 per pair, and the data: with
  // keys 1 to 3 that is 4 + 24 + 2 + 402 = 432 bytes, while a fourth key brings it to 641 and past
  // the 512-byte page.
  const V big(200, 9);
  // The root is looked up again in each round, because an insert may put it on another page.
  for (std::uint8_t k = 2; tree.root() && (*pm->get_page(tree.root()->page_number, PageHint::None)).bytes()[0] ==
                                              kPageTypeLeaf;
       ++k) {
    ASSERT_TRUE(tree.insert(V{k}, big));
  }
  auto root = pm->get_page(tree.root()->page_number, PageHint::None);
  auto branch = BranchAccessor::make(root->bytes(), std::nullopt);
  EXPECT_EQ(branch->num_keys(), 1U);
  EXPECT_EQ(branch->child_count(), 2U);
}

// A leaf that outgrows one page because of a single large value must keep its page when a small
// neighbour arrives, rather than being rewritten with it.
TEST(BtreeMut, LargeValueLeafIsLeftAloneByItsNeighbour) {
  auto pm = small_pages();
  auto state = std::make_shared<WriteState>();
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, state);
  ASSERT_TRUE(tree.insert(V{5}, V(2000, 1)));
  const PageNumber big = tree.root()->page_number;
  // The 2013 bytes are 4 for the header, 8 for the pair's two offsets, 1 for the key and 2000 for
  // the value. Order 1 gives only 1024 bytes, order 2 gives 2048.
  EXPECT_EQ(big.page_order, 2);  // 2013 bytes in 512-byte pages
  ASSERT_TRUE(tree.insert(V{3}, V{2}));  // sorts first: the new leaf goes left, the old one right
  auto root = pm->get_page(tree.root()->page_number, PageHint::None);
  auto branch = BranchAccessor::make(root->bytes(), std::nullopt);
  // The same page number as before means that the large leaf was linked in and not copied.
  EXPECT_EQ(branch->child_page(1), big);
  // The separator is the largest key of the left child, here its only key.
  EXPECT_EQ(V(branch->key(0)->begin(), branch->key(0)->end()), V{3});
}

TEST(BtreeMut, VerificationFindsADamagedPageOnDisk) {
  // The test keeps its own handle to the file, so it can change bytes underneath the page manager.
  auto file = std::make_shared<support::mosk::MemoryFile>();
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  for (std::uint8_t k = 0; k < 100; ++k) ASSERT_TRUE(tree.insert(V{k, k}, V(20, k)));
  auto root = *tree.finalize_dirty_checksums();
  ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
  ASSERT_TRUE(verify_subtree_checksums(*pm, root->page_number, root->checksum, spec).value());
  // Damage one value byte of the leaf that holds key {50, 50}, as a torn write would.
  auto guard = tree.get(V{50, 50});
  ASSERT_TRUE(guard && guard->has_value());
  const std::uint8_t* at = (*guard)->value().data();
  // Each value is its own key byte repeated 20 times, so the bytes seen through the guard serve as
  // the pattern for finding them in the file.
  for (std::size_t off = 512; off + 20 <= file->bytes.size(); ++off) {
    if (std::equal(at, at + 20, file->bytes.begin() + static_cast<std::ptrdiff_t>(off))) {
      // Flipping all eight bits is sure to change the byte, here from 50 to 205.
      file->bytes[off] ^= 0xFF;
      break;
    }
  }
  // The pages were already read by the first verification, so without this the cached, undamaged
  // bytes could answer again.
  pm->storage().invalidate_cache_all();
  EXPECT_EQ(verify_subtree_checksums(*pm, root->page_number, root->checksum, spec), false);
}

// An entry that cannot be read must surface as an error once and then end the iteration; carrying
// on with pair 2 would hide the loss.
TEST(RangeIter, UnreadableEntryIsAnErrorNotASkip) {
  auto pm = small_pages();
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  for (std::uint8_t k = 1; k <= 3; ++k) ASSERT_TRUE(tree.insert(V{k}, V{k, k}));
  {
    auto mut = pm->get_page_mut(tree.root()->page_number);
    // The offset is made of 4 header bytes, three 4-byte key ends and the value end of pair 0,
    // giving 20. The new end, 60000, lies far outside the 512-byte page, while pair 0 stays
    // readable.
    detail::store_le<std::uint32_t>(mut->bytes_mut().data() + 4 + 12 + 4, 60000);  // value end of pair 1
  }
  auto it = RangeIter::make(*pm, tree.root()->page_number, spec, PageHint::None, Bound::unbounded(),
                            Bound::unbounded());
  ASSERT_TRUE(it);
  auto first = it->next_entry();
  ASSERT_TRUE(first && *first);
  auto second = it->next_entry();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "DB corrupted: Leaf page " + tree.root()->page_number.to_string() + " corrupted. Couldn't find offset for pair 1");
  // After the error the iterator reports a normal end and does not go on to pair 2.
  auto after = it->next_entry();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(RangeIter, BoundsOfEveryKind) {
  auto pm = small_pages();
  const TreeSpec spec{1, 0, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  // Stores the 100 even keys from 0 to 198, so odd bounds fall between stored keys and 199 lies
  // beyond the last one.
  for (std::uint8_t k = 0; k < 200; k += 2) ASSERT_TRUE(tree.insert(V{k}, V{}));
  auto keys = [&](Bound a, Bound b) {
    std::vector<int> out;
    for (const auto& [k, v] : drain_iter(*RangeIter::make(*pm, tree.root()->page_number, spec, PageHint::None, a, b))) {
      out.push_back(k[0]);
    }
    return out;
  };
  using B = Bound;
  EXPECT_EQ(keys(B::included(V{10}), B::included(V{14})), (std::vector<int>{10, 12, 14}));
  EXPECT_EQ(keys(B::excluded(V{10}), B::excluded(V{14})), (std::vector<int>{12}));
  // The start 11 is not stored and moves up to 12, which the end then excludes.
  EXPECT_EQ(keys(B::included(V{11}), B::excluded(V{12})), (std::vector<int>{}));
  EXPECT_EQ(keys(B::included(V{14}), B::included(V{10})), (std::vector<int>{}));
  // Equal bounds give a result only when both include the key, as the next line shows.
  EXPECT_EQ(keys(B::excluded(V{12}), B::excluded(V{12})), (std::vector<int>{}));
  EXPECT_EQ(keys(B::included(V{12}), B::included(V{12})), (std::vector<int>{12}));
  EXPECT_EQ(keys(B::excluded(V{194}), B::unbounded()), (std::vector<int>{196, 198}));
  EXPECT_EQ(keys(B::unbounded(), B::excluded(V{4})), (std::vector<int>{0, 2}));
  EXPECT_EQ(keys(B::included(V{199}), B::unbounded()), (std::vector<int>{}));
}

// Separates two kinds of failure: an insert refused before it touches the tree leaves the
// transaction usable, while one that meets a corrupted page marks the shared state as failed,
// after which finalising fails as well.
TEST(BtreeMut, FailuresAfterAChangeMarkTheTransactionFailed) {
  auto pm = small_pages();
  auto state = std::make_shared<WriteState>();
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut tree(std::nullopt, spec, *pm, state);
  ASSERT_TRUE(tree.insert(V{1}, V{1}));
  const V small = {1};
  // The span claims far more bytes than `small` holds, so the test depends on the length being
  // refused before any of the bytes are read.
  auto too_large = tree.insert(small, Bytes(small.data(), kMaxValueLength + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind(), StorageErrorKind::ValueTooLarge);
  EXPECT_FALSE(state->failed);
  {
    auto mut = pm->get_page_mut(tree.root()->page_number);
    mut->bytes_mut()[0] = 7;  // damage the root's type byte
  }
  auto damaged = tree.insert(V{2}, V{2});
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), StorageErrorKind::Corrupted);
  EXPECT_TRUE(state->failed);
  EXPECT_EQ(tree.get(V{1}).error().kind(), StorageErrorKind::Corrupted);
  auto finalized = tree.finalize_dirty_checksums();
  EXPECT_FALSE(finalized);
}

}  // namespace
}  // namespace mosk::tree_store

namespace mosk::tree_store {
namespace {

// Which writes edit the root leaf where it lies and which replace it.
TEST(BtreeMut, WhereALeafIsEditedInPlace) {
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  // Two independent reasons force a copy: the leaf belongs to a committed tree, or a guard still
  // reads it. With neither, the root must keep its page number.
  struct Case {
    const char* name;
    bool commit_first;  // the leaf was committed: it must be copied
    bool hold_guard;    // a lookup's guard still reads the leaf: it must be copied
    enum { Insert, Replace, Remove } op;
    bool same_page;
  };
  const Case cases[] = {
      {"new key, own page", false, false, Case::Insert, true},
      {"longer value that fits, own page", false, false, Case::Replace, true},
      {"removal, own page", false, false, Case::Remove, true},
      {"new key, committed page", true, false, Case::Insert, false},
      {"longer value, committed page", true, false, Case::Replace, false},
      {"removal, committed page", true, false, Case::Remove, false},
      {"new key, page read by a guard", false, true, Case::Insert, false},
      {"removal, page read by a guard", false, true, Case::Remove, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pm = small_pages();
    auto state = std::make_shared<WriteState>();
    // Held in an optional so that the committed cases can replace it with a new tree over the
    // committed root.
    std::optional<BtreeMut> tree(std::in_place, std::nullopt, spec, *pm, state);
    // The eight pairs take 4 + 64 + 248 = 316 bytes. A ninth key brings that to 345 and the longer
    // value to 336, both below 512, so no case splits the leaf and a new page number can only come
    // from a copy.
    for (std::uint8_t k = 1; k <= 8; ++k) ASSERT_TRUE(tree->insert(V{k}, V(30, k)));
    if (c.commit_first) {
      auto root = tree->finalize_dirty_checksums();
      ASSERT_TRUE(root);
      ASSERT_TRUE(pm->commit(*root, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
      // A fresh state, so that the freed pages counted at the end come from the second transaction
      // only.
      state = std::make_shared<WriteState>();
      tree.emplace(*root, spec, *pm, state);
    }
    const PageNumber before = tree->root()->page_number;
    std::optional<ValueGuard> held;
    if (c.hold_guard) held = **tree->get(V{2});
    std::optional<ValueGuard> old;
    if (c.op == Case::Insert) {
      ASSERT_TRUE(tree->insert(V{9}, V(20, 9)));
    } else if (c.op == Case::Replace) {
      old = **tree->insert(V{3}, V(50, 7));
    } else {
      old = **tree->remove(V{3});
    }
    EXPECT_EQ(tree->root()->page_number == before, c.same_page);
    EXPECT_EQ(tree->root()->checksum, kPendingChecksum);
    if (old) {
      // Key 8 is present in each case that gets here, so this is one more replacement, which could
      // overwrite the old bytes of key 3 if the guard did not protect them.
      ASSERT_TRUE(tree->insert(V{8}, V(10, 8)));  // a further edit leaves the handed-out value intact
      EXPECT_EQ(V(old->value().begin(), old->value().end()), V(30, 3));
    }
    if (held) {
      EXPECT_EQ(V(held->value().begin(), held->value().end()), V(30, 2));
    }
    // Only replaced pages of a committed tree are listed as freed; a leaf copied because of a
    // guard was this transaction's own and does not appear.
    EXPECT_EQ(!state->freed_pages.empty(), c.commit_first);
  }
}

// The bytes of every page of the subtree below `page`, by packed page number.
void snapshot(PageManager& pm, const PageNumber& page, const TreeSpec& spec,
              std::map<std::uint64_t, V>& pages) {
  auto ref = pm.get_page(page, PageHint::None);
  ASSERT_TRUE(ref);
  // The bytes are copied, so a snapshot does not change with later edits and holds no reference to
  // the page.
  pages[page.to_le()] = V(ref->bytes().begin(), ref->bytes().end());
  if (ref->bytes()[0] != kPageTypeBranch) return;
  auto branch = BranchAccessor::make(ref->bytes(), spec.fixed_key);
  for (std::size_t c = 0; c < branch->child_count(); ++c) snapshot(pm, *branch->child_page(c), spec, pages);
}

// A replacement in place on a three-level tree changes the key's leaf and, in the branches above it,
// only the child checksum slots on the path, which become pending; a key equal to a separator is
// found on the separator's left.
TEST(BtreeMut, InsertInplaceChangesOnlyThePath) {
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  auto pm = small_pages();
  auto state = std::make_shared<WriteState>();
  BtreeMut tree(std::nullopt, spec, *pm, state);
  std::map<V, V> model;
  for (std::uint32_t n = 0; n < 400; ++n) {
    // The last two bytes spell n and make each key unique, while the factor 7 spreads the first
    // byte so that inserts land all over the tree. For n = 300 the key is {52, 1, 44}.
    const V key = {static_cast<std::uint8_t>(n * 7 % 256), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const V value(40, static_cast<std::uint8_t>(n % 251));
    ASSERT_TRUE(tree.insert(key, value));
    model[key] = value;
  }
  // With real checksums in each slot, a slot that becomes pending later stands out as a change.
  // Nothing is committed, so the pages may still be edited in place.
  ASSERT_TRUE(tree.finalize_dirty_checksums());  // real checksums everywhere, pages still this transaction's
  std::map<std::uint64_t, V> before;
  snapshot(*pm, tree.root()->page_number, spec, before);

  // The root's first separator, and the path to it.
  auto root_page = pm->get_page(tree.root()->page_number, PageHint::None);
  auto root_branch = BranchAccessor::make(root_page->bytes(), std::nullopt);
  const V key(root_branch->key(0)->begin(), root_branch->key(0)->end());
  // Lets go of the root page before the in-place write; the key was copied out above so that it
  // outlives this reference.
  root_page = page_store::PageRef();
  std::map<std::uint64_t, std::size_t> path;  // branch page -> child slot taken
  PageNumber at = tree.root()->page_number;
  std::size_t depth = 1;
  for (;; ++depth) {
    auto ref = pm->get_page(at, PageHint::None);
    if (ref->bytes()[0] == kPageTypeLeaf) break;
    auto branch = BranchAccessor::make(ref->bytes(), std::nullopt);
    auto child = branch->child_for_key(key, bytewise_order);
    if (depth == 1) {
      // The key equals separator 0, so slot 0 shows that equal keys go left.
      EXPECT_EQ(child->first, 0U);
    }
    path[at.to_le()] = child->first;
    at = child->second;
  }
  // The leaf is counted too, so a depth of 3 means at least two branches whose checksum slots must
  // change.
  ASSERT_GE(depth, 3U);
  const std::uint64_t leaf = at.to_le();

  const TreeRoot root = *tree.root();
  // Five bytes replace forty, which keeps to the rule that a value replaced in place may not grow.
  const V shorter(5, 0xEE);
  ASSERT_TRUE(tree.insert_inplace(key, shorter));
  model[key] = shorter;
  EXPECT_EQ(tree.root()->page_number, root.page_number);
  EXPECT_EQ(tree.root()->length, root.length);
  EXPECT_EQ(tree.root()->checksum, kPendingChecksum);
  EXPECT_TRUE(state->freed_pages.empty());

  std::map<std::uint64_t, V> after;
  snapshot(*pm, tree.root()->page_number, spec, after);
  // With equal counts, and each old number looked up in the new snapshot below, no page was added,
  // dropped or moved.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [number, bytes] : before) {
    V now = after.at(number);
    if (auto slot = path.find(number); slot != path.end()) {
      // The child checksums start after 8 bytes and take 16 each, so slot 2 would lie at 8 + 32 =
      // 40.
      const std::size_t off = 8 + 16 * slot->second;
      EXPECT_EQ(page_store::load_checksum(now.data() + off), kPendingChecksum);
      // Puts the old checksum back into the copy, so that comparing the whole page proves that no
      // other byte of the branch changed.
      std::copy(bytes.begin() + off, bytes.begin() + off + 16, now.begin() + off);
      EXPECT_EQ(now, bytes);
    } else if (number != leaf) {
      EXPECT_EQ(now, bytes);
    }
  }
  Walk w;
  walk(*pm, tree.root()->page_number, spec, w);
  EXPECT_EQ(w.entries, (std::vector<std::pair<V, V>>(model.begin(), model.end())));
  EXPECT_FALSE(state->failed);
}

}  // namespace
}  // namespace mosk::tree_store

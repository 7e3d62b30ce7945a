#include "mosk/tree_store/btree.h"

#include <gtest/gtest.h>

#include "mosk/little_endian.h"
#include "mosk/tree_store/branch_accessor.h"
#include "mosk/tree_store/leaf_builder.h"
#include "mosk/tree_store/savepoint_table_shapes.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk::tree_store {
namespace {

using V = std::vector<std::uint8_t>;

TEST(Btree, ReadTransactionViewOfACommittedTree) {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
  const TreeSpec spec{8, std::nullopt, savepoint_id_order};
  BtreeMut tree(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  for (std::uint64_t k = 0; k < 300; ++k) {
    V key(8);
    for (int b = 0; b < 8; ++b) key[b] = static_cast<std::uint8_t>(k >> (8 * b));
    ASSERT_TRUE(tree.insert(key, V(k % 7, static_cast<std::uint8_t>(k))));
  }
  auto root = *tree.finalize_dirty_checksums();
  ASSERT_TRUE(pm->commit(root, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));

  auto tracker = std::make_shared<TransactionTracker>(TransactionId{3});
  auto id = tracker->register_read_transaction(*pm);
  ASSERT_TRUE(id);
  auto view = Btree::make(pm->get_data_root(), page_store::PageHint::Clean, TransactionGuard::read(tracker, *id), *pm, spec);
  ASSERT_TRUE(view);
  EXPECT_EQ(tracker->read_count(*id), 1U);
  V key(8, 0);
  key[0] = 200;
  auto got = view->get(key);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(V((*got)->value().begin(), (*got)->value().end()), V(200 % 7, 200));
  auto last = view->last();
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->first.value()[0], 299 & 0xFF);
  EXPECT_EQ((*last)->first.value()[1], 299 >> 8);
  auto empty = Btree::make(std::nullopt, page_store::PageHint::None, TransactionGuard::fake(), *pm, spec);
  EXPECT_FALSE(*empty->last());
  EXPECT_FALSE(*empty->get(key));
  view = unexpected(StorageError::database_closed());  // dropping the handle ends the read transaction
  EXPECT_EQ(tracker->read_count(*id), 0U);
}

std::unique_ptr<page_store::PageManager> btree_pages() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(), o);
}

V u64(std::uint64_t v) {
  V out(8);
  detail::store_le<std::uint64_t>(out.data(), v);
  return out;
}

V bytes(Bytes b) { return V(b.begin(), b.end()); }

// Savepoint records by id, across leaves: every stored id is found (also those that are separators
// of the root, which live in the child left of them), ids between, below and above the stored ones
// are not, and a query of the wrong width is refused as the key order refuses it.
TEST(Btree, SavepointLookups) {
  auto pm = btree_pages();
  BtreeMut tree(std::nullopt, kPersistentSavepointsSpec, *pm, std::make_shared<WriteState>());
  for (std::uint64_t id = 10; id < 400; id += 3) ASSERT_TRUE(tree.insert(u64(id), V(20, static_cast<std::uint8_t>(id))));
  auto view = Btree::read_only_view(tree, TransactionGuard::fake());
  ASSERT_TRUE(view);
  auto root = pm->get_page(tree.root()->page_number, page_store::PageHint::None);
  ASSERT_EQ(root->bytes()[0], kPageTypeBranch);
  auto branch = BranchAccessor::make(root->bytes(), 8);
  for (std::size_t i = 0; i < branch->num_keys(); ++i) {
    auto got = view->get(*branch->key(i));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->value()[0], (*branch->key(i))[0]);
  }
  for (std::uint64_t id = 0; id < 420; ++id) {
    auto got = view->get(u64(id));
    ASSERT_TRUE(got);
    const bool stored = id >= 10 && id < 400 && (id - 10) % 3 == 0;
    ASSERT_EQ(got->has_value(), stored) << id;
    if (stored) {
      EXPECT_EQ(bytes((*got)->value()), V(20, static_cast<std::uint8_t>(id)));
    }
  }
  auto wrong = view->get(V(7, 0));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StorageErrorKind::Corrupted);
}

// The table under the empty key holds one entry at most, and answers it for any query; a leaf of five
// zero-width keys answers its middle entry.
TEST(Btree, ZeroWidthKeyLookups) {
  auto pm = btree_pages();
  BtreeMut tree(std::nullopt, kNextSavepointIdSpec, *pm, std::make_shared<WriteState>());
  ASSERT_TRUE(tree.insert(V{}, u64(7)));
  ASSERT_TRUE(tree.insert(V{}, u64(8)));  // replaces: every two keys are equal
  EXPECT_EQ(tree.root()->length, 1U);
  auto view = Btree::read_only_view(tree, TransactionGuard::fake());
  for (const V& query : {V{}, V{1, 2, 3}}) {
    auto got = view->get(query);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(bytes((*got)->value()), u64(8));
  }

  page_store::AllocatedPages allocated;
  LeafBuilder b(*pm, allocated, 5, 0, 8);
  std::vector<V> values;  // the builder reads them when it builds
  for (std::uint64_t i = 0; i < 5; ++i) values.push_back(u64(100 + i));
  for (const V& v : values) b.push(Bytes(), v);
  auto leaf = std::move(b).build();
  ASSERT_TRUE(leaf);
  const page_store::TreeRoot five{leaf->page_number(), kPendingChecksum, 5};
  leaf = unexpected(StorageError::database_closed());  // gives the page back to the write buffer
  auto five_view = Btree::make(five, page_store::PageHint::None, TransactionGuard::fake(), *pm, kNextSavepointIdSpec);
  ASSERT_TRUE(five_view);
  auto got = five_view->get(V{});
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(bytes((*got)->value()), u64(102));
}

// A writable tree's lookups see its own inserts at once; a view made over the committed tree sees it
// as it was, however the transaction changes it later.
TEST(Btree, ViewsOfAWritableTreeDoNotFollowIt) {
  auto pm = btree_pages();
  const TreeSpec spec{std::nullopt, std::nullopt, bytewise_order};
  BtreeMut first(std::nullopt, spec, *pm, std::make_shared<WriteState>());
  for (std::uint8_t k = 0; k < 50; ++k) ASSERT_TRUE(first.insert(V{k}, V(30, k)));
  const auto committed = *first.finalize_dirty_checksums();
  ASSERT_TRUE(pm->commit(committed, std::nullopt, TransactionId{2}, false, page_store::ShrinkPolicy::Never));
  BtreeMut tree(committed, spec, *pm, std::make_shared<WriteState>());
  auto earlier = Btree::read_only_view(tree, TransactionGuard::fake());
  ASSERT_TRUE(earlier);
  for (std::uint8_t k = 0; k < 50; ++k) ASSERT_TRUE(tree.insert(V{static_cast<std::uint8_t>(100 + k)}, V(30, 1)));
  ASSERT_TRUE(tree.insert(V{200}, V{1}));
  ASSERT_TRUE(tree.insert(V{3}, V{9}));
  EXPECT_EQ(bytes((*tree.get(V{200}))->value()), V{1});
  EXPECT_EQ(bytes((*tree.get(V{3}))->value()), V{9});
  EXPECT_EQ(bytes((*Btree::read_only_view(tree, TransactionGuard::fake())->get(V{120}))->value()), V(30, 1));
  EXPECT_FALSE(earlier->get(V{200}).value());
  EXPECT_EQ(bytes((*earlier->get(V{3}))->value()), V(30, 3));
  auto last = earlier->last();
  ASSERT_TRUE(last && *last);
  earlier = unexpected(StorageError::database_closed());
  EXPECT_EQ(bytes((*last)->first.value()), V{49});  // both guards keep the leaf alive
  EXPECT_EQ(bytes((*last)->second.value()), V(30, 49));
}

}  // namespace
}  // namespace mosk::tree_store

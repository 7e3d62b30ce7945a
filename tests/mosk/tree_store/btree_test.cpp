#include "mosk/tree_store/btree.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mosk::tree_store

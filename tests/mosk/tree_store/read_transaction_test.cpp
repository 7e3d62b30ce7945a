/*
 * Tests that a reader sees one committed state for as long as its guard lives, and that the
 * tracker counts it for just that time. `commit_entries` drives a write transaction step by step
 * to fill table "t", and `seen` reads the table back through a reader's guard. The other tests
 * make the first read of a new reader fail, and change a stored byte to show that checksum
 * verification reaches the contents of tables as well as the catalogue.
 */
#include "mosk/tree_store/read_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "mosk/tree_store/write_transaction.h"
#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"
#include "support/mosk/table_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageManager;
using V = std::vector<std::uint8_t>;

constexpr TreeSpec kReadSpec{std::nullopt, std::nullopt, bytewise_order};

support::mosk::NewFileOptions read_file() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  o.usable_bytes = 512 * 512;
  return o;
}

TableDefinition read_fresh() { return support::mosk::fresh_table(); }

V read_key(int i) { return support::mosk::numbered_key(i); }

// One committed write transaction that sets keys [0, count) of table "t" to values of `fill`.
void commit_entries(const std::shared_ptr<PageManager>& pages, const std::shared_ptr<TransactionTracker>& tracker,
                    int count, std::uint8_t fill) {
  auto txn = begin_write_transaction(pages, tracker);
  ASSERT_TRUE(txn);
  WriteTransaction& w = **txn;
  w.mark_dirty();
  auto user = w.with_user_tables([&](TableTree& cat) -> Result<std::optional<page_store::TreeRoot>, StorageError> {
    auto def = cat.get_or_create_table("t", read_fresh());
    KESTRUNE_ASSERT(def.has_value(), "table");
    // The table's tree works on the transaction's own user state, which is also the one whose
    // allocation tracker is closed at the end.
    BtreeMut table(def->root, kReadSpec, *pages, w.user_state());
    for (int i = 0; i < count; ++i) {
      if (auto r = table.insert(read_key(i), V(40, fill)); !r) return unexpected(std::move(r.error()));
    }
    // The order matters: the new root and length are staged, then flushed into the catalogue, and
    // the checksums are finalized last, so that the root handed to the commit covers the table's
    // new definition.
    cat.stage_update("t", table.root(), static_cast<std::uint64_t>(count));
    if (auto r = cat.flush_pending_updates(); !r) return unexpected(std::move(r.error()));
    return cat.finalize_dirty_checksums();
  });
  ASSERT_TRUE(user);
  ASSERT_TRUE(pages->commit(*user, std::nullopt, w.transaction_id(), false, page_store::ShrinkPolicy::Never));
  // The commit above went straight to the page manager, so the transaction has to be told that it
  // is finished, and its tracker of allocated pages is closed by hand under the mutex.
  w.set_completed();
  std::lock_guard lock(w.user_state()->allocated.mutex);
  w.user_state()->allocated.tracker.close();
}

// The length recorded for "t" and the value of key 0 as the reader sees them.
std::pair<std::uint64_t, V> seen(const ReadTransaction& r) {
  auto def = r.get_table("t", TableKind::Table);
  KESTRUNE_ASSERT(def && *def, "table t");
  auto tree = Btree::make((**def).root, page_store::PageHint::Clean, r.guard(), *r.page_manager(), kReadSpec);
  KESTRUNE_ASSERT(tree.has_value(), "tree");
  auto v = tree->get(read_key(0));
  KESTRUNE_ASSERT(v && *v, "read_key 0");
  auto bytes = (**v).value();
  // The bytes are copied into a vector because the guard `v` they belong to ends with this
  // function.
  return {(**def).table_length, V(bytes.begin(), bytes.end())};
}

TEST(ReadTransaction, RegistersAndKeepsItsSnapshotAcrossLaterWrites) {
  std::shared_ptr<PageManager> pages = support::mosk::new_page_manager(
      std::make_unique<support::mosk::MemoryBackend>(), read_file());
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  {
    auto empty = begin_read_transaction(pages, tracker);
    ASSERT_TRUE(empty);
    // A reader is registered under the id of the last commit, which is still 0 here.
    EXPECT_EQ(tracker->read_count(TransactionId{0}), 1U);
    EXPECT_FALSE(empty->get_table("t", TableKind::Table).value());
  }
  EXPECT_EQ(tracker->read_count(TransactionId{0}), 0U);

  commit_entries(pages, tracker, 200, 1);
  std::optional<ReadTransaction> old;
  {
    auto begun = begin_read_transaction(pages, tracker);
    ASSERT_TRUE(begun);
    // Held in an optional so that the test can end this reader at a chosen point. The registration
    // has to move along with the object; the end of `begun` must not release it.
    old.emplace(std::move(*begun));
  }
  EXPECT_EQ(old->guard()->id(), TransactionId{1});
  EXPECT_EQ(seen(*old), std::make_pair(std::uint64_t{200}, V(40, 1)));

  {
    // An uncommitted change is invisible; a reader may begin while the writer is live.
    auto w = begin_write_transaction(pages, tracker);
    ASSERT_TRUE(w);
    (*w)->mark_dirty();
    (*w)->with_user_tables([](TableTree& cat) { ASSERT_TRUE(cat.remove_table("t", TableKind::Table).value()); });
    auto during = begin_read_transaction(pages, tracker);
    ASSERT_TRUE(during);
    EXPECT_EQ(seen(*during).first, 200U);
    ASSERT_TRUE((*w)->abort());
  }
  commit_entries(pages, tracker, 300, 7);
  EXPECT_EQ(seen(*old), std::make_pair(std::uint64_t{200}, V(40, 1)));
  auto latest = begin_read_transaction(pages, tracker);
  ASSERT_TRUE(latest);
  // The commits got ids 1 and 3, because the aborted writer in between used up 2.
  EXPECT_EQ(latest->guard()->id(), TransactionId{3});
  EXPECT_EQ(seen(*latest), std::make_pair(std::uint64_t{300}, V(40, 7)));
  // The older reader still sets the limit: with snapshots 1 and 3 open, the oldest is 1.
  EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId{1});

  // A handle sharing the guard keeps the snapshot registered after the transaction object is gone.
  auto handle = old->guard();
  old.reset();
  EXPECT_EQ(tracker->read_count(TransactionId{1}), 1U);
  handle.reset();
  EXPECT_EQ(tracker->read_count(TransactionId{1}), 0U);
  EXPECT_EQ(tracker->oldest_live_read_transaction(), TransactionId{3});
}

TEST(ReadTransaction, AFailedRootReadUnregistersTheReader) {
  auto fault = std::make_shared<support::mosk::FaultState>();
  auto o = read_file();
  // Without a cache, the read of the root has to reach the backend, where the armed fault is
  // waiting.
  o.cache_size = 0;
  std::shared_ptr<PageManager> pages =
      support::mosk::new_page_manager(std::make_unique<support::mosk::FaultInjectingBackend>(fault), o);
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  commit_entries(pages, tracker, 10, 1);
  fault->fail_at(0);
  auto r = begin_read_transaction(pages, tracker);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Io);
  // A reader left registered after the failure would hold snapshot 1 with no guard to release it,
  // so both the count and the oldest live id must show that it is gone.
  EXPECT_EQ(tracker->read_count(TransactionId{1}), 0U);
  EXPECT_FALSE(tracker->oldest_live_read_transaction());
}

TEST(ReadTransaction, PrimaryChecksumsCoverTheCatalogueAndItsTables) {
  auto file = std::make_shared<support::mosk::MemoryFile>();
  auto o = read_file();
  // Without a cache, verification reads the changed byte from the file instead of an earlier copy
  // in memory.
  o.cache_size = 0;
  std::shared_ptr<PageManager> pages =
      support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(file), o);
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  // A new file without user tables must verify too.
  EXPECT_TRUE(verify_primary_checksums(*pages).value());
  commit_entries(pages, tracker, 200, 1);
  EXPECT_TRUE(verify_primary_checksums(*pages).value());

  // Flip a byte inside the stored value of key 0 in the table's leftmost leaf.
  auto begun = begin_read_transaction(pages, tracker);
  ASSERT_TRUE(begun);
  std::optional<ReadTransaction> r(std::move(*begun));
  auto def = r->get_table("t", TableKind::Table).value();
  auto tree = Btree::make(def->root, page_store::PageHint::Clean, r->guard(), *pages, kReadSpec).value();
  auto value = tree.get(read_key(0)).value();
  // This copy is the pattern looked for in the raw bytes of the file.
  const V stored(value->value().begin(), value->value().end());
  r.reset();
  {
    // The test edits the bytes behind the backend directly, so it holds the file's own mutex while
    // doing so.
    std::lock_guard lock(file->mutex);
    auto at = std::search(file->bytes.begin(), file->bytes.end(), stored.begin(), stored.end());
    ASSERT_NE(at, file->bytes.end());
    *at ^= 0xff;
  }
  EXPECT_FALSE(verify_primary_checksums(*pages).value());
}

}  // namespace
}  // namespace mosk::tree_store

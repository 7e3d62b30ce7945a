/*
 * Checks how a write transaction ends: by abort, by being dropped, after a failed insert and after
 * a failed commit. Helpers fill tables and stage their roots in the user catalogue, and a local
 * commit publishes them so that there is a committed state to return to. The tests then compare
 * the page manager's allocators, buffered bytes and file contents with copies taken earlier. The
 * tracker hands out transaction ids and lets one write transaction live at a time, so a test must
 * end one before it begins the next on the same thread.
 */
#include "mosk/tree_store/write_transaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>

#include "support/mosk/fault_injecting_backend.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"
#include "support/mosk/table_fixture.h"

namespace mosk::tree_store {
namespace {

using page_store::PageManager;
using page_store::PageNumber;
using V = std::vector<std::uint8_t>;

// Used both to build the trees and to walk them in collect_tree_pages, so the two read pages the
// same way.
constexpr TreeSpec kWriteSpec{std::nullopt, std::nullopt, bytewise_order};

// With 512-byte pages, 100 values of 40 bytes already need 4000 bytes, so the tables below have
// more than a root page. Callers may adjust the returned options, as the fault test does with the
// cache size.
support::mosk::NewFileOptions write_file() {
  support::mosk::NewFileOptions o;
  o.page_size = 512;
  o.usable_bytes = 512 * 512;
  return o;
}

std::shared_ptr<PageManager> memory_pages(std::shared_ptr<support::mosk::MemoryFile> file) {
  return support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>(std::move(file)), write_file());
}

TableDefinition write_fresh() { return support::mosk::fresh_table(); }

V write_key(int i) { return support::mosk::numbered_key(i); }

// Opens `name` for writing in `txn`, inserts keys [from, from+count) with values of `fill`, and stages
// the table's new root in the user catalogue; returns that root.
std::optional<page_store::TreeRoot> write_entries(WriteTransaction& txn, const std::string& name, int from,
                                                  int count, std::uint8_t fill) {
  // Comes before the first page is allocated, because the page record may stop tracking once the
  // transaction is dirty; PageRecordFollowsSavepoints checks both outcomes.
  txn.mark_dirty();
  return txn.with_user_tables([&](TableTree& cat) {
    auto def = cat.get_or_create_table(name, write_fresh());
    KESTRUNE_ASSERT(def.has_value(), "table opens");
    // Starts from the root the catalogue gives, so a committed table is changed by copying pages
    // while a new one grows from nothing.
    BtreeMut table(def->root, kWriteSpec, txn.page_manager(), txn.user_state());
    for (int i = from; i < from + count; ++i) {
      KESTRUNE_ASSERT(table.insert(write_key(i), V(40, fill)).has_value(), "insert");
    }
    cat.stage_update(name, table.root(), def->table_length + static_cast<std::uint64_t>(count));
    return table.root();
  });
}

// What a commit does to the page manager, so tests have a committed state to roll back to.
void commit(WriteTransaction& txn) {
  auto user = txn.with_user_tables([](TableTree& cat) -> Result<std::optional<page_store::TreeRoot>, StorageError> {
    // Staged roots have to be in the catalogue tree before its checksums are finalized, since the
    // flush changes that tree.
    if (auto r = cat.flush_pending_updates(); !r) return unexpected(std::move(r.error()));
    return cat.finalize_dirty_checksums();
  });
  ASSERT_TRUE(user);
  ASSERT_TRUE(txn.page_manager().commit(*user, std::nullopt, txn.transaction_id(), false,
                                        page_store::ShrinkPolicy::Never));
  // Keeps the destructor from rolling back what has just been committed.
  txn.set_completed();
  std::lock_guard lock(txn.user_state()->allocated.mutex);
  // The record may be closed already, so its state is checked under the same lock that covers the
  // close.
  if (txn.user_state()->allocated.tracker.state() != page_store::AllocatedPageTracker::State::Closed) {
    txn.user_state()->allocated.tracker.close();
  }
}

// The page manager's free space, caches and file at one moment.
struct Snapshot {
  // Held by value, so later allocations in the page manager do not alter the snapshot.
  std::vector<page_store::BuddyAllocator> allocators;
  std::uint64_t write_buffer_bytes;
  std::vector<std::uint8_t> file;
  static Snapshot take(PageManager& pages, const support::mosk::MemoryFile& file) {
    return {pages.allocators().region_allocators, pages.storage().write_buffer_bytes(), file.snapshot()};
  }
  // Compares the buffered byte count before flushing, since the flush writes the buffer out and
  // would hide a leftover page. The flush then pushes any such page to the file, where the last
  // comparison finds it.
  void expect_same(PageManager& pages, const support::mosk::MemoryFile& f) const {
    EXPECT_EQ(pages.allocators().region_allocators, allocators);
    EXPECT_EQ(pages.storage().write_buffer_bytes(), write_buffer_bytes);
    ASSERT_TRUE(pages.storage().flush());
    EXPECT_EQ(f.snapshot(), file) << "an aborted page reached the file";
  }
};

// Abort calls abort() explicitly; Drop leaves the rollback to the destructor.
enum class End { Abort, Drop };

// Allocates a page for the rest of the transaction and names it: the lowest free block of its size.
PageNumber probe_allocation(WriteTransaction& txn) {
  // The page stays out of the transaction's own page record, so getting it back at rollback cannot
  // depend on that record.
  page_store::AllocatedPageTracker ignore = page_store::AllocatedPageTracker::ignoring();
  auto page = txn.page_manager().allocate(512, ignore);
  KESTRUNE_ASSERT(page.has_value(), "test allocation");
  return page->page_number();
}

TEST(WriteTransaction, AbortAndDropReturnEveryAllocatedPageAndWriteNothing) {
  struct Case {
    const char* name;
    End end;
    bool changes;
  };
  for (const Case c : {Case{"abort", End::Abort, true}, Case{"drop", End::Drop, true},
                       Case{"abort, nothing changed", End::Abort, false},
                       Case{"drop, nothing changed", End::Drop, false}}) {
    SCOPED_TRACE(c.name);
    auto file = std::make_shared<support::mosk::MemoryFile>();
    auto pages = memory_pages(file);
    auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
    {
      auto first = begin_write_transaction(pages, tracker);
      ASSERT_TRUE(first);
      write_entries(**first, "kept", 0, 200, 1);
      commit(**first);
    }
    // Taken after the first commit, so the comparisons below expect the "kept" table to survive
    // and only the second transaction's work to vanish.
    const auto reads_before = file->read_count();
    const Snapshot before = Snapshot::take(*pages, *file);

    std::optional<PageNumber> lowest;
    {
      auto txn = begin_write_transaction(pages, tracker);
      ASSERT_TRUE(txn);
      // The tracker starts at 0 and the committed transaction took 1.
      EXPECT_EQ((*txn)->transaction_id(), TransactionId{2});
      EXPECT_EQ(tracker->live_write_transaction(), TransactionId{2});
      if (c.changes) {
        // Probed before the tables are written, while the lowest block is still free; the next
        // transaction must be given the same block.
        lowest = probe_allocation(**txn);
        // A new table of several levels (fresh pages) and a change of the committed one (its path is
        // copied and the old pages listed as freed).
        write_entries(**txn, "write_fresh", 0, 300, 2);
        write_entries(**txn, "kept", 50, 10, 3);
        // Only the change to "kept" can free committed pages, as the other table is new.
        EXPECT_FALSE((*txn)->user_state()->freed_pages.empty());
        EXPECT_NE(pages->allocators().region_allocators, before.allocators);
        EXPECT_GT(pages->storage().write_buffer_bytes(), before.write_buffer_bytes);
        EXPECT_TRUE(pages->uncommitted(*lowest));
      }
      if (c.end == End::Abort) {
        ASSERT_TRUE((*txn)->abort());
        EXPECT_TRUE((*txn)->completed());
      }
    }
    // The transaction has been destroyed by now, so both ways of ending must have given up the
    // write slot.
    EXPECT_FALSE(tracker->live_write_transaction());
    before.expect_same(*pages, *file);
    if (!c.changes) {
      EXPECT_EQ(file->read_count(), reads_before);
    }

    // The next transaction takes the following id and the same lowest free blocks again.
    auto next = begin_write_transaction(pages, tracker);
    ASSERT_TRUE(next);
    // The id of a rolled-back transaction is not handed out again.
    EXPECT_EQ((*next)->transaction_id(), TransactionId{3});
    if (lowest) {
      EXPECT_EQ(probe_allocation(**next), *lowest);
    }
    ASSERT_TRUE((*next)->abort());
    EXPECT_EQ(pages->allocators().region_allocators, before.allocators);
  }
}

TEST(WriteTransaction, DroppingOneLetsAWaitingBeginContinueAfterTheRollback) {
  auto file = std::make_shared<support::mosk::MemoryFile>();
  auto pages = memory_pages(file);
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  // Taken before any write, so it is the state the second transaction must find.
  const auto clean = pages->allocators().region_allocators;
  auto first = begin_write_transaction(pages, tracker);
  ASSERT_TRUE(first);
  write_entries(**first, "t", 0, 100, 1);

  // Tells only that the thread has started, not that it is already blocked in begin. The
  // expectations hold either way, because the first transaction lives until the reset below.
  std::promise<void> waiting;
  auto second = std::async(std::launch::async, [&] {
    waiting.set_value();
    auto txn = begin_write_transaction(pages, tracker);
    KESTRUNE_ASSERT(txn.has_value(), "second write transaction");
    // By now the first transaction's pages are back.
    const bool rolled_back = pages->allocators().region_allocators == clean;
    const TransactionId id = (*txn)->transaction_id();
    return std::make_pair(id, rolled_back);
  });
  waiting.get_future().wait();
  // Resets the unique_ptr held in the result, which destroys the transaction without an explicit
  // abort.
  first->reset();
  const auto [id, rolled_back] = second.get();
  EXPECT_EQ(id, TransactionId{2});
  EXPECT_TRUE(rolled_back);
}

TEST(WriteTransaction, PageRecordFollowsSavepoints) {
  for (const bool savepoint : {false, true}) {
    SCOPED_TRACE(savepoint ? "a savepoint is valid" : "no savepoint");
    auto pages = memory_pages(std::make_shared<support::mosk::MemoryFile>());
    auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
    // Registered before the transaction begins, so it is already valid when the first write marks
    // the transaction dirty.
    if (savepoint) tracker->register_persistent_savepoint(SavepointId{0}, TransactionId{0});
    auto txn = begin_write_transaction(pages, tracker);
    ASSERT_TRUE(txn);
    EXPECT_FALSE((*txn)->dirty());
    EXPECT_EQ((*txn)->system_state()->allocated.tracker.state(), page_store::AllocatedPageTracker::State::Ignoring);
    EXPECT_EQ((*txn)->user_state()->allocated.tracker.state(), page_store::AllocatedPageTracker::State::Tracking);
    const auto root = write_entries(**txn, "t", 0, 100, 1);  // marks the transaction dirty first
    ASSERT_TRUE(root);
    EXPECT_TRUE((*txn)->dirty());
    // A reference, so the checks after the abort see the record's new state; it needs the
    // transaction to stay alive.
    const auto& record = (*txn)->user_state()->allocated.tracker;
    if (savepoint) {
      EXPECT_EQ(record.state(), page_store::AllocatedPageTracker::State::Tracking);
      std::vector<PageNumber> table_pages;
      // Walks the tree from its root, so the record is checked against the pages really in use.
      // Requiring more than one page makes sure leaves are covered as well as the root.
      ASSERT_TRUE(collect_tree_pages(*pages, root->page_number, kWriteSpec, table_pages));
      EXPECT_GT(table_pages.size(), 1U);
      for (const auto& p : table_pages) EXPECT_EQ(record.pages().count(p), 1U);
    } else {
      EXPECT_EQ(record.state(), page_store::AllocatedPageTracker::State::Ignoring);
      EXPECT_TRUE(record.pages().empty());
    }
    ASSERT_TRUE((*txn)->abort());
    EXPECT_EQ(record.state(), page_store::AllocatedPageTracker::State::Closed);
  }
}

TEST(WriteTransaction, AFailedInsertMarksItFailedAndAbortStillRollsBack) {
  auto fault = std::make_shared<support::mosk::FaultState>();
  auto o = write_file();
  o.cache_size = 0;  // every committed page is read from the file
  std::shared_ptr<PageManager> pages =
      support::mosk::new_page_manager(std::make_unique<support::mosk::FaultInjectingBackend>(fault), o);
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  {
    auto first = begin_write_transaction(pages, tracker);
    ASSERT_TRUE(first);
    write_entries(**first, "t", 0, 200, 1);
    commit(**first);
  }
  // Copied after the commit, so it includes the pages of the 200 committed entries, which the
  // abort must leave allocated.
  const auto committed = pages->allocators().region_allocators;
  auto txn = begin_write_transaction(pages, tracker);
  ASSERT_TRUE(txn);
  (*txn)->mark_dirty();
  auto def = (*txn)->with_user_tables([](TableTree& cat) { return cat.get_table("t", TableKind::Table); });
  // The lookup can fail or find no table, and both are checked before the root is used.
  ASSERT_TRUE(def && *def);
  BtreeMut table((**def).root, kWriteSpec, *pages, (*txn)->user_state());
  // Key 1000 lies past the committed keys 0 to 199, so this copies the path at the far end and
  // leaves the leaf for key 0 untouched.
  ASSERT_TRUE(table.insert(write_key(1000), V(40, 2)));  // the first path is copied
  EXPECT_FALSE((*txn)->failed());
  // Armed only now, so the first insert succeeds and the fault meets the read of the leftmost
  // leaf.
  fault->fail_at(0);
  EXPECT_FALSE(table.insert(write_key(0), V(40, 2)));  // the leftmost leaf is not cached
  EXPECT_TRUE((*txn)->failed());
  // Must succeed although the file has failed, so returning the pages cannot rely on reading it.
  ASSERT_TRUE((*txn)->abort());
  EXPECT_EQ(pages->allocators().region_allocators, committed);
  txn->reset();

  // The file failed: the next write transaction is refused at once.
  auto refused = begin_write_transaction(pages, tracker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreviousIo);
  // A refused begin must not leave the write slot taken.
  EXPECT_FALSE(tracker->live_write_transaction());
}

TEST(WriteTransaction, DropAfterAFailedCommitOnlyDropsTheStagedRoots) {
  auto fault = std::make_shared<support::mosk::FaultState>();
  std::shared_ptr<PageManager> pages =
      support::mosk::new_page_manager(std::make_unique<support::mosk::FaultInjectingBackend>(fault), write_file());
  auto tracker = std::make_shared<TransactionTracker>(TransactionId{0});
  auto txn = begin_write_transaction(pages, tracker);
  ASSERT_TRUE(txn);
  // Serves as a marker: an ordinary drop would free this page, but here it has to stay allocated.
  const PageNumber kept = probe_allocation(**txn);
  write_entries(**txn, "t", 0, 100, 1);
  (*txn)->with_user_tables([](TableTree& cat) { EXPECT_TRUE(cat.has_pending_update("t")); });
  // Taken after the writes, unlike in the rollback tests, because the drop is expected to change
  // nothing in the allocators.
  const auto allocators = pages->allocators().region_allocators;
  fault->fail_at(0);
  ASSERT_FALSE(pages->commit(std::nullopt, std::nullopt, (*txn)->transaction_id(), false,
                             page_store::ShrinkPolicy::Never));
  ASSERT_TRUE(pages->needs_recovery());
  // With recovery needed, the drop leaves the allocated pages as they are, yet it still has to
  // give up the write slot.
  txn->reset();
  EXPECT_TRUE(pages->uncommitted(kept));
  EXPECT_EQ(pages->allocators().region_allocators, allocators);
  EXPECT_FALSE(tracker->live_write_transaction());
  auto refused = begin_write_transaction(pages, tracker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::PreviousIo);
}

}  // namespace
}  // namespace mosk::tree_store

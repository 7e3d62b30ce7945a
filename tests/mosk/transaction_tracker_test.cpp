/*
 * Checks how the tracker hands out write ids one writer at a time, and how live readers and
 * savepoints hold back the bound below which pages may be freed. Guards tie each registration to a
 * shared handle, so a transaction ends when its last handle is dropped.
 */
#include "mosk/transaction_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mosk/tree_store/page_store/page_manager.h"
#include "support/mosk/memory_backend.h"
#include "support/mosk/page_manager_fixture.h"

namespace mosk {
namespace {

TEST(TransactionTracker, FirstWriteAfterOpenSkipsAnId) {
  // The id passed in, 8, is itself never handed out: the first writer gets 9 and the next 10.
  TransactionTracker t(TransactionId{8});  // last committed 7
  EXPECT_EQ(t.start_write_transaction(), TransactionId{9});
  t.end_write_transaction(TransactionId{9});
  EXPECT_EQ(t.start_write_transaction(), TransactionId{10});
}

TEST(TransactionTracker, SecondWriterWaitsForTheFirst) {
  auto t = std::make_shared<TransactionTracker>(TransactionId{1});
  // The guard ends the write when reset, which is what wakes the second thread.
  auto first = TransactionGuard::write(t, t->start_write_transaction());
  std::atomic<bool> started{false};
  std::atomic<std::uint64_t> second_id{0};
  std::thread second([&] {
    started = true;
    second_id = t->start_write_transaction().value;
  });
  while (!started) std::this_thread::yield();
  // The second writer cannot get an id while the first is live; ending the first lets it in.
  EXPECT_EQ(second_id.load(), 0U);
  EXPECT_EQ(t->live_write_transaction(), TransactionId{2});
  first.reset();
  second.join();
  EXPECT_EQ(second_id.load(), 3U);
}

TEST(TransactionTracker, ReadersHoldTheFreeBoundUntilTheLastLetsGo) {
  auto pm = support::mosk::new_page_manager(std::make_unique<support::mosk::MemoryBackend>());
  auto t = std::make_shared<TransactionTracker>(TransactionId{1});
  // With no reader or savepoint the bound is simply the id passed in.
  EXPECT_EQ(t->free_until(TransactionId{5}), TransactionId{5});
  auto a = TransactionGuard::read(t, *t->register_read_transaction(*pm));
  auto b = TransactionGuard::read(t, *t->register_read_transaction(*pm));
  const TransactionId seen = *a->id();
  // A new page manager's last commit has id 0, and both readers register under it.
  EXPECT_EQ(seen, TransactionId{0});
  EXPECT_EQ(t->read_count(seen), 2U);
  auto table_share = a;  // a table handle outliving its transaction object
  a.reset();
  b.reset();
  // The copied handle still counts as a reader, so the bound is one past its id: 1, not 5.
  EXPECT_EQ(t->free_until(TransactionId{5}), seen.next());
  table_share.reset();
  EXPECT_EQ(t->read_count(seen), 0U);
  EXPECT_EQ(t->oldest_live_read_transaction(), std::nullopt);
  t->register_persistent_savepoint(SavepointId{1}, TransactionId{3});
  EXPECT_TRUE(t->has_valid_savepoints());
  // A savepoint holds the bound as a reader does: registered at 3, it gives 4.
  EXPECT_EQ(t->free_until(TransactionId{5}), TransactionId{4});
  TransactionGuard::fake().reset();  // releases nothing
}

}  // namespace
}  // namespace mosk

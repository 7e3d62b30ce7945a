/*
 * Follows a transfer row through its life: inserted with a direction and size, finished with a
 * status, or marked stopped, then read back through the list. Inserting and finishing take the
 * database path, while listing and stopping find the database themselves, so each test creates its
 * ScratchHome before anything else.
 */
#include "core/transfer_history.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/data_dir.h"
#include "core/scratch.h"

namespace core {
namespace {

using core_test::ScratchHome;

TEST(TransferHistory, InsertFinishAndList) {
  ScratchHome home;
  EXPECT_TRUE(list_transfers(10)->empty());
  auto db = *history_db_path();
  auto a = *insert_transfer(db, "send", "a.txt", "/x/a.txt", "", 10);
  auto b = *insert_transfer(db, "receive", "b", "/x/b", "h", 20);
  EXPECT_GT(b, a);
  auto bad = insert_transfer(db, "sideways", "c", "/c", "", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("CHECK constraint failed"), std::string::npos);

  // A finish without a size keeps the one given at insertion, so row a still reads 10 below while
  // row b goes from 20 to 99.
  ASSERT_TRUE(finish_transfer(db, a, "failed", std::nullopt, std::string("boom")).has_value());
  ASSERT_TRUE(finish_transfer(db, b, "done", 99u, std::nullopt).has_value());
  ASSERT_TRUE(finish_transfer(db, 12345, "done", 1u, std::nullopt).has_value());  // no row: no error
  auto rows = *list_transfers(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, b);  // same second: higher id first
  EXPECT_EQ(rows[0].size, 99);
  EXPECT_EQ(rows[0].error, std::nullopt);
  EXPECT_TRUE(rows[0].finished_at.has_value());
  EXPECT_EQ(rows[1].size, 10);
  EXPECT_EQ(rows[1].error, std::optional<std::string>("boom"));
  EXPECT_EQ(rows[1].status, "failed");
  EXPECT_TRUE(list_transfers(0)->empty());
  EXPECT_EQ(list_transfers(1)->size(), 1u);

  // Stopping overwrites the status even of a row already finished as failed. Row a sits at index 1
  // because b lists first.
  mark_transfer_stopped(a);
  EXPECT_EQ(list_transfers(10)->at(1).status, "stopped");
  mark_transfer_stopped(std::nullopt);
}

TEST(TransferHistory, HugeSizesSaturate) {
  ScratchHome home;
  auto db = *history_db_path();
  auto id = *insert_transfer(db, "send", "big", "/big", "", UINT64_MAX);
  EXPECT_EQ(list_transfers(1)->at(0).size, INT64_MAX);
  // 2^63 is the smallest value above INT64_MAX, so this checks the edge of the clamp on the
  // finishing path.
  ASSERT_TRUE(finish_transfer(db, id, "done", std::uint64_t{1} << 63, std::nullopt).has_value());
  EXPECT_EQ(list_transfers(1)->at(0).size, INT64_MAX);
}

TEST(TransferHistory, ConcurrentWritersAllLand) {
  ScratchHome home;
  auto db = *history_db_path();
  ASSERT_TRUE(list_transfers(1).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!insert_transfer(db, "send", "f", "/f", "", 1)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Four threads with 25 inserts each make 100 rows; the limit of 1000 leaves room for a surplus
  // row to show.
  EXPECT_EQ(list_transfers(1000)->size(), 100u);
}

}  // namespace
}  // namespace core

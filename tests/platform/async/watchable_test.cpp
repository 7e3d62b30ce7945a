/*
 * Checks a shared cell that holds one value, notifies watchers only when the value really changes,
 * and can be set through any copy of its handle. Watchers read the current value at once or await
 * the next one, and learn of the cell's end after its last value. The tests also race threads on a
 * cell and build joined and mapped watchers on top of several cells.
 */
#include "platform/async/watchable.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "platform/async/select.h"

namespace platform::async {
namespace {

struct Pair {
  int a = 0;
  std::string b;
  // Memberwise equality is what lets the cell tell a new value from an equal one, so a difference
  // in either field counts.
  friend bool operator==(const Pair&, const Pair&) = default;
};

TEST(Watchable, OnlyADifferentValueBumpsTheVersionAndAnyHolderMaySet) {
  Watchable<Pair> cell(Pair{1, "x"});
  Watchable<Pair> other = cell;  // the same cell
  auto w = cell.watch();
  EXPECT_FALSE(other.set(Pair{1, "x"}));
  EXPECT_EQ(cell.version(), 0u);
  EXPECT_FALSE(w.has_changed());
  EXPECT_TRUE(other.set(Pair{1, "y"}));  // one field differs
  EXPECT_EQ(cell.version(), 1u);
  EXPECT_TRUE(w.has_changed());
  EXPECT_EQ(w.get_and_mark_seen(), (Pair{1, "y"}));
  EXPECT_FALSE(w.has_changed());

  // Compare and replace as one step.
  EXPECT_FALSE(cell.update([](const Pair& p) -> std::optional<Pair> {
    // The cell holds "y" at this point, so this function returns nothing: the value and version
    // stay as they are and update() reports false.
    if (p.b == "z") return Pair{2, "z"};
    return std::nullopt;
  }));
  EXPECT_TRUE(cell.update([](const Pair& p) -> std::optional<Pair> { return Pair{p.a + 1, p.b}; }));
  // The a field went from 1 to 2. The version is also 2, counting the two accepted changes and not
  // the refused set() and update().
  EXPECT_EQ(cell.get(), (Pair{2, "y"}));
  EXPECT_EQ(cell.version(), 2u);
}

TEST(Watchable, UpdatedWaitsForAChangeAndReportsDisconnectionAfterTheLastValue) {
  auto rt = *Runtime::create();
  auto seen = rt->block_on([]() -> asio::awaitable<std::vector<int>> {
    // Held by pointer so that the cell can be destroyed with reset() while the observer's watcher
    // lives on.
    auto cell = std::make_unique<Watchable<int>>(0);
    auto observer = spawn([](Watcher<int> w) -> asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      for (;;) {
        auto r = co_await w.updated();
        if (!r) break;
        seen.push_back(*r);
      }
      EXPECT_FALSE(w.is_connected());
      EXPECT_EQ(w.get(), 3);  // the last value stays readable
      co_return seen;
    }(cell->watch()));
    cell->set(1);
    // An equal value makes no new version; the strictly rising check below would fail if it were
    // reported twice.
    cell->set(1);
    cell->set(2);
    cell->set(3);
    // Destroys the last handle. The observer must still get 3 before updated() fails, even if it
    // first runs after this point.
    cell.reset();
    co_return *(co_await observer.join());
  }());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 3);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);
}

TEST(Watchable, ReadersSeeWholeValuesWhileWritersRace) {
  Watchable<Pair> cell(Pair{0, "0"});
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // Each write stores a number and its own text, and i * 4 + t differs for every thread and
      // step: thread 1 at step 2 writes 9 and "9".
      for (int i = 0; i < 2000; ++i) cell.set(Pair{i * 4 + t, std::to_string(i * 4 + t)});
    });
  for (int i = 0; i < 4000; ++i) {
    const Pair p = cell.get();
    // A torn read would pair one writer's number with another writer's text.
    ASSERT_EQ(std::to_string(p.a), p.b);
  }
  for (auto& t : writers) t.join();
}

TEST(Watchable, JoinedAndMappedWatchersFollowEverySourceAndDisconnectWithOne) {
  // Only this source sits behind a pointer, because the test later destroys it while b stays
  // alive.
  auto a = std::make_unique<Watchable<int>>(1);
  Watchable<int> b(10);
  auto joined = join(std::vector<Watcher<int>>{a->watch(), b.watch()});
  auto sum = map(joined, [](const std::vector<int>& v) { return v[0] + v[1]; });
  EXPECT_EQ(joined.get(), (std::vector<int>{1, 10}));
  EXPECT_EQ(sum.get(), 11);
  EXPECT_FALSE(sum.has_changed());

  b.set(20);
  EXPECT_TRUE(joined.has_changed());
  EXPECT_TRUE(sum.has_changed());
  // The sum is 1 + 20. Marking it seen means the copy handed to the waiter below has no change
  // outstanding.
  EXPECT_EQ(sum.get_and_mark_seen(), 21);

  auto rt = *Runtime::create();
  rt->block_on([&]() -> asio::awaitable<void> {
    // A change of either source wakes a waiting select.
    auto waiter = spawn([](Watcher<int> s) -> asio::awaitable<int> {
      auto r = co_await select(s);
      // The outcome is the same whether the waiter suspends before or after a is set: 2 + 20 = 22.
      co_return std::get<0>(r).value();
    }(sum));
    a->set(2);
    EXPECT_EQ(*(co_await waiter.join()), 22);

    // The joined watcher has not been marked seen since b changed, so this returns without a
    // further set(), with the latest value of both sources.
    auto last = co_await joined.updated();
    EXPECT_EQ(*last, (std::vector<int>{2, 20}));
    a.reset();  // one source gone: the join is disconnected
    auto gone = co_await joined.updated();
    EXPECT_FALSE(gone.has_value());
  }());
}

}  // namespace
}  // namespace platform::async

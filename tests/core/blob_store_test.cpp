#include "core/blob_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <vector>

#include "core/scratch.h"
#include "mosk/tree_store/page_store/header.h"
#include "platform/async/join_handle.h"
#include "platform/async/oneshot.h"
#include "platform/async/runtime.h"
#include "platform/async/clock.h"
#include "support/async/virtual_clock.h"

namespace core {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using corvane_blobs::store::fs::CloseOutcome;
using corvane_blobs::store::fs::FsStore;
using core_test::ScratchHome;
using platform::error::IoError;
using platform::error::Result;
using namespace std::chrono_literals;

using LoadResult = Result<FsStore, IoError>;

bool recovery_required(const fs::path& db) {
  std::ifstream in(db, std::ios::binary);
  std::array<std::uint8_t, mosk::tree_store::page_store::kDbHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto decoded = mosk::tree_store::page_store::decode_file_header(bytes);
  EXPECT_TRUE(decoded.has_value());
  return !decoded || decoded->first.recovery_required;
}

std::unique_ptr<async::Runtime> runtime() { return std::move(*async::Runtime::create({.worker_threads = 2})); }

// The real store, counted.
StoreLoader counting_loader(std::shared_ptr<std::atomic<int>> loads) {
  return [loads](fs::path root, RepairBegan) -> asio::awaitable<LoadResult> {
    loads->fetch_add(1);
    auto start = corvane_blobs::store::fs::start_fs_store(std::move(root));
    co_return co_await std::move(start);
  };
}

// Concurrent first calls run one load and all get its client; closing commits and closes the
// database, so the next start finds it clean.
TEST(BlobStoreSlot, ConcurrentFirstCallsShareOneLoadAndCloseLeavesTheDatabaseClean) {
  ScratchHome home;
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto rt = runtime();
  BlobStoreSlot slot(counting_loader(loads), async::Clock::real());
  rt->block_on([&]() -> asio::awaitable<void> {
    std::vector<async::JoinHandle<Result<corvane_blobs::api::StoreClient, platform::error::Error>>> calls;
    for (int i = 0; i < 4; ++i) calls.push_back(async::spawn(slot.open(), async::Placement::spread()));
    for (auto& c : calls) {
      auto joined = co_await c.join();
      EXPECT_TRUE(joined.has_value() && joined->has_value());
    }
    auto again_op = slot.open();
    auto again = co_await std::move(again_op);
    EXPECT_TRUE(again.has_value());
    calls.clear();
    { auto gone = std::move(again); }
    auto close_op = slot.close(10s);
    auto closed = co_await std::move(close_op);
    EXPECT_EQ(closed, CloseOutcome::Stopped);
    // Nothing open: counts as closed.
    auto idle_op = slot.close(10s);
    auto idle = co_await std::move(idle_op);
    EXPECT_EQ(idle, CloseOutcome::Stopped);
  }());
  EXPECT_EQ(loads->load(), 1);
  EXPECT_FALSE(recovery_required(home.data() / "store" / "blobs.db"));
  EXPECT_FALSE(slot.abandoned());
}

// A store held by another process fails at once with the database's lock error and leaves the slot
// empty; once the holder is gone the next call loads it.
TEST(BlobStoreSlot, ALoadThatFailsLeavesTheSlotEmptyForTheNextCall) {
  ScratchHome home;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();  // before this process starts any thread
  if (child == 0) {
    auto rt = runtime();
    auto started = rt->block_on(corvane_blobs::store::fs::start_fs_store(home.data() / "store"));
    char c = started ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(release[0], &c, 1);
    ::_exit(0);  // the lock goes with the process
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto rt = runtime();
  BlobStoreSlot slot(counting_loader(loads), async::Clock::real());
  auto held = rt->block_on(slot.open());
  ASSERT_FALSE(held.has_value());
  EXPECT_NE(held.error().report().find("Database already open. Cannot acquire lock."), std::string::npos)
      << held.error().report();
  (void)::write(release[1], &c, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  rt->block_on([&]() -> asio::awaitable<void> {
    auto open_op = slot.open();
    auto opened = co_await std::move(open_op);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().report());
    { auto gone = std::move(opened); }
    auto close_op = slot.close(10s);
    auto closed = co_await std::move(close_op);
    EXPECT_EQ(closed, CloseOutcome::Stopped);
  }());
  EXPECT_EQ(loads->load(), 2);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// On the virtual clock: a load that never ends is given up at 10 s with the busy message; a load
// that reports a repair at 2 s is waited for past the bound and succeeds at 14 s.
TEST(BlobStoreSlot, TheBoundGivesUpASlowLoadButNotARepair) {
  ScratchHome home;
  auto rt = runtime();
  {
    async::testing::VirtualClock clock;
    auto [never_tx, never_rx] = async::oneshot<int>();
    auto shared_rx = std::make_shared<async::OneshotReceiver<int>>(std::move(never_rx));
    BlobStoreSlot slot(
        [shared_rx](fs::path, RepairBegan) -> asio::awaitable<LoadResult> {
          (void)co_await shared_rx->recv();
          co_return tl::unexpected(IoError(platform::error::IoKind::Other, "released"));
        },
        clock);
    rt->block_on([&]() -> asio::awaitable<void> {
      auto call = async::spawn(slot.open());
      co_await clock.wait_for_timers(1);
      clock.advance(9999ms);
      EXPECT_FALSE(call.is_finished());
      clock.advance(1ms);
      auto joined = co_await call.join();
      EXPECT_TRUE(joined.has_value() && !joined->has_value());
      if (joined && !*joined) {
        EXPECT_EQ(joined->error().message(), kStoreBusyMessage);
      }
    }());
    EXPECT_TRUE(slot.abandoned());
    { auto gone = std::move(never_tx); }  // lets the abandoned loader end
  }
  {
    async::testing::VirtualClock clock;
    BlobStoreSlot slot(
        [&clock](fs::path root, RepairBegan repair_began) -> asio::awaitable<LoadResult> {
          auto first = async::sleep_for(clock, 2s);
          co_await std::move(first);
          repair_began();
          auto second = async::sleep_for(clock, 12s);
          co_await std::move(second);
          auto start = corvane_blobs::store::fs::start_fs_store(std::move(root));
          co_return co_await std::move(start);
        },
        clock);
    rt->block_on([&]() -> asio::awaitable<void> {
      auto call = async::spawn(slot.open());
      co_await clock.wait_for_timers(2);  // the loader's first sleep and the bound
      clock.advance(2s);
      co_await clock.wait_for_timers(2);  // the bound and the loader's second sleep
      clock.advance(8s);                  // the bound passes during the repair
      co_await clock.wait_for_timers(1);
      EXPECT_FALSE(call.is_finished());
      clock.advance(4s);
      auto joined = co_await call.join();
      EXPECT_TRUE(joined.has_value() && joined->has_value());
      if (joined && *joined) {
        auto gone = std::move(**joined);
      }
      auto close_op = slot.close(10s);
      auto closed = co_await std::move(close_op);
      EXPECT_EQ(closed, CloseOutcome::Stopped);
    }());
    EXPECT_FALSE(slot.abandoned());
  }
}

// The store reports a repair once when its database was left in use (a process that ended without
// closing it), and not for a clean one.
TEST(BlobStoreSlot, TheStoreReportsARepairOfADatabaseLeftInUse) {
  ScratchHome home;
  const fs::path root = home.data() / "store";
  const pid_t child = ::fork();  // before this process starts any thread
  if (child == 0) {
    auto rt = runtime();
    auto started = rt->block_on(corvane_blobs::store::fs::start_fs_store(root));
    ::_exit(started ? 0 : 1);  // ends without closing the store
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(recovery_required(root / "blobs.db"));
  auto rt = runtime();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "left in use" : "closed cleanly");
    auto reports = std::make_shared<std::atomic<int>>(0);
    rt->block_on([&]() -> asio::awaitable<void> {
      corvane_blobs::store::fs::FsStoreHooks hooks;
      hooks.repair_began = [reports] { reports->fetch_add(1); };
      auto start_op = corvane_blobs::store::fs::start_fs_store(root, std::move(hooks));
      auto started = co_await std::move(start_op);
      EXPECT_TRUE(started.has_value());
      if (!started) co_return;
      { auto gone = std::move(started->client); }
      auto close_op = started->owner.close(10s);
      auto closed = co_await std::move(close_op);
      EXPECT_EQ(closed, CloseOutcome::Stopped);
    }());
    EXPECT_EQ(reports->load(), run == 0 ? 1 : 0);
  }
  EXPECT_FALSE(recovery_required(root / "blobs.db"));
}

}  // namespace
}  // namespace core

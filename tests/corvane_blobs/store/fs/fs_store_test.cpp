/*
 * Runs real stores on fresh directories and checks their life from start to end: what a start
 * creates, what makes it fail, who holds the database, how a close ends and how threads are named.
 * A test's coroutine runs on its own application runtime, while the store works on threads of its
 * own. An orderly end drops the clients first and then awaits owner.close, which reports Stopped
 * or, when a client outlasts the timeout, StillRunning. Store threads and detached stores are
 * counted for the whole process, so a store left over from one test would disturb the checks of
 * the next.
 */
#include "corvane_blobs/store/fs/fs_store.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "corvane_blobs/store/fs/store_runtime.h"
#include "mosk/tree_store/page_store/header.h"
#include "platform/async/channel.h"
#include "platform/error/panic.h"
#include "fs_store_fixture.h"

namespace corvane_blobs::store::fs {
namespace {

using namespace std::chrono_literals;
using api::blobs::HashAndFormat;
using api::blobs::SetTagRequest;
using api::blobs::Tag;
using platform::log::Level;
using testing::StoreRoot;

constexpr const char* kFsStoreTarget = "corvane_blobs::store::fs";

// Builds a hash of 32 equal bytes, so different arguments give different tag values without any
// blob being imported.
HashAndFormat fs_value_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(b);
  return HashAndFormat{format::Hash(bytes), format::ContentFormat::Raw};
}

// Reads the header straight from the file, because opening the database would repair it and hide
// the answer. Call it only once the store has closed the database. A header that cannot be decoded
// counts as needing recovery, so callers that expect a clean file fail.
bool recovery_required(const std::filesystem::path& db) {
  std::ifstream in(db, std::ios::binary);
  std::array<std::uint8_t, mosk::tree_store::page_store::kDbHeaderSize> bytes{};
  in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
  auto decoded = mosk::tree_store::page_store::decode_file_header(bytes);
  EXPECT_TRUE(decoded.has_value());
  return !decoded || decoded->first.recovery_required;
}

// Waits (up to 10 s) until no thread of a store runtime is listed any more.
bool store_threads_gone() {
  for (int i = 0; i < 2000; ++i) {
    // Linux keeps only 15 characters of a thread name, so the threads are looked up by this short
    // prefix and not by the longer "corvane-blob-store-".
    if (testing::thread_names_with("blobstore-").empty()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(FsStore, StartCreatesTheDirectoriesAndCloseLeavesTheDatabaseClean) {
  StoreRoot dir;
  // Must exist before the start, since the directory lines are logged while the store starts.
  test_support::CapturedLog log("corvane_blobs::store::fs=trace");
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so these bodies pair
    // an EXPECT with co_return.
    EXPECT_TRUE(started.has_value()) << started.error().message();
    if (!started) co_return;
    SetTagRequest request{Tag::from("kept"), fs_value_of(1)};
    auto set = co_await started->client.call_once(std::move(request));
    // The outer result says whether the call was answered, the inner one whether the store
    // accepted the tag.
    EXPECT_TRUE(set.has_value() && set->has_value());
    { auto drop = std::move(started->client); }
    // The only client was dropped just above; one still held would keep the store running and turn
    // this into StillRunning.
    auto awaited_1 = co_await started->owner.close(10s);
    EXPECT_EQ(awaited_1, CloseOutcome::Stopped);
  }());
  for (const char* sub : {"data", "temp"}) EXPECT_TRUE(std::filesystem::is_directory(dir.root() / sub)) << sub;
  std::vector<std::string> creating;
  for (const auto& e : log.events()) {
    if (e.target == kFsStoreTarget && e.level == Level::Trace && e.message.rfind("creating ", 0) == 0) creating.push_back(e.message);
  }
  // Compares the whole list, so the order counts too: data, temp, then the database's parent. The
  // third message runs straight into its path without a separator.
  EXPECT_EQ(creating, (std::vector<std::string>{"creating data directory: " + (dir.root() / "data").string(),
                                                 "creating temp directory: " + (dir.root() / "temp").string(),
                                                 "creating parent directory for db file" + dir.root().string()}));
  // The database was committed and closed cleanly: no repair at the next open, which finds the tag.
  EXPECT_FALSE(recovery_required(dir.root() / "blobs.db"));
  // The second start below should meet no threads of the first store.
  EXPECT_TRUE(store_threads_gone());
  rt->block_on([&]() -> asio::awaitable<void> {
    auto again = co_await start_fs_store(dir.root());
    EXPECT_TRUE(again.has_value());
    if (!again) co_return;
    auto tags = co_await again->client.call_once(api::blobs::ListTagsRequest{});
    // Only the tag "kept" was set, so finding one tag shows that it outlived the close.
    EXPECT_TRUE(tags.has_value() && tags->size() == 1);
    { auto drop = std::move(again->client); }
    auto awaited_2 = co_await again->owner.close(10s);
    EXPECT_EQ(awaited_2, CloseOutcome::Stopped);
  }());
}

TEST(FsStore, ADataDirectoryThatCannotBeMadeFailsTheStartAndLeavesNoStoreThread) {
  StoreRoot dir;
  // StoreRoot leaves the store directory uncreated, so it is made here to have a place for the
  // blocking file.
  std::filesystem::create_directories(dir.root());
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // store starts.
  std::ofstream(dir.root() / "data") << "a file where the directory goes";
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    EXPECT_FALSE(started.has_value());
    if (started) co_return;
    EXPECT_NE(started.error().message().find((dir.root() / "data").string()), std::string::npos)
        << started.error().message();
  }());
  // A failed start gives no owner to close, so it has to end its own threads and must not be
  // counted as detached.
  EXPECT_TRUE(store_threads_gone());
  EXPECT_EQ(running_detached_stores(), 0u);
}

TEST(FsStore, ADatabaseHeldByAnotherStoreFailsTheStart) {
  StoreRoot dir;
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto first = co_await start_fs_store(dir.root());
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    // The lock is per open file, so a second store of this process meets it as another process would.
    auto second = co_await start_fs_store(dir.root());
    EXPECT_FALSE(second.has_value());
    if (!second) {
      EXPECT_NE(second.error().message().find("Database already open. Cannot acquire lock."), std::string::npos)
          << second.error().message();
    }
    { auto drop = std::move(first->client); }
    // The first store still closes normally, so the refused second start did not disturb it.
    auto awaited_3 = co_await first->owner.close(10s);
    EXPECT_EQ(awaited_3, CloseOutcome::Stopped);
  }());
}

// Ties the two tests together: start_child sets it to the store's path in the child, and its
// absence makes the child test skip in a normal run.
constexpr const char* kHolderVar = "KESTRUNE_FS_STORE_HOLDER";

// Opens the store at $KESTRUNE_FS_STORE_HOLDER, prints "open" and holds it until killed. Skipped unless
// started by the test below.
TEST(FsStoreChild, HoldsTheStoreUntilKilled) {
  const char* root = std::getenv(kHolderVar);
  if (root == nullptr) GTEST_SKIP() << "runs only as the lock test's child";
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(root);
    auto started = co_await std::move(start);
    // Returning without printing lets the child end, which closes the pipe and stops the parent's
    // wait early.
    if (!started) co_return;
    (void)!::write(1, "open\n", 5);
    // Never returns, so the store stays open in this frame and no close can run; only the parent's
    // SIGKILL ends it. The line above uses ::write so that the text reaches the pipe at once
    // instead of waiting in a stdio buffer.
    for (;;) ::pause();
  }());
}

TEST(FsStore, ADatabaseHeldByAnotherProcessFailsTheStartAndIsFreeOnceThatProcessHasGone) {
  StoreRoot dir;
  int out = -1;
  // The child is started before this test makes its runtime, because fork copies only the calling
  // thread and start_child still allocates memory before its exec.
  const pid_t pid = testing::start_child("FsStoreChild.HoldsTheStoreUntilKilled", kHolderVar, dir.root().string(), out);
  ASSERT_GT(pid, 0);
  std::string text;
  // Waits at most 300 times 100 ms, or 30 s. The test framework's own output arrives on the same
  // pipe and a read may split the marker, so the search runs over all text so far: "op" followed
  // by "en\n" still matches.
  for (int i = 0; i < 300 && text.find("open\n") == std::string::npos; ++i) {
    pollfd p{out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(out, chunk, sizeof chunk);
    // Zero means that the child closed its end without reporting an open store.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  // Only noted here and asserted after the kill, since an early return would leave the child
  // running and unreaped.
  const bool opened = text.find("open\n") != std::string::npos;
  auto rt = testing::app_runtime();
  if (opened) {
    rt->block_on([&]() -> asio::awaitable<void> {
      auto start = start_fs_store(dir.root());
      auto second = co_await std::move(start);
      EXPECT_FALSE(second.has_value());
      if (!second) {
        EXPECT_NE(second.error().message().find("Database already open. Cannot acquire lock."), std::string::npos)
            << second.error().message();
      }
    }());
  }
  ::kill(pid, SIGKILL);
  // Once waitpid returns, the child has ended and the kernel has closed its files, so its database
  // lock is gone before the next start.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out);
  ASSERT_TRUE(opened) << text;
  EXPECT_TRUE(store_threads_gone());
  // The holder's end released the lock: the store opens (repairing what the kill left open).
  rt->block_on([&]() -> asio::awaitable<void> {
    auto start = start_fs_store(dir.root());
    auto again = co_await std::move(start);
    EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message());
    if (!again) co_return;
    { auto drop = std::move(again->client); }
    auto close = again->owner.close(10s);
    auto closed = co_await std::move(close);
    EXPECT_EQ(closed, CloseOutcome::Stopped);
  }());
}

TEST(FsStore, CloseWhileAClientIsHeldElsewhereReportsStillRunningWithTheDatabaseClosed) {
  StoreRoot dir;
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    // This copy keeps the store front alive after the first client is dropped.
    api::StoreClient kept = started->client;
    { auto drop = std::move(started->client); }
    // The close is expected to use up its whole timeout, so a short one keeps the test quick.
    auto outcome = co_await started->owner.close(200ms);
    EXPECT_EQ(outcome, CloseOutcome::StillRunning);
    EXPECT_STREQ(close_outcome_name(outcome), "still running");
    // The metadata actor is gone: its requests close unanswered, while the store front still serves.
    SetTagRequest request{Tag::from("late"), fs_value_of(2)};
    auto set = co_await kept.call_once(std::move(request));
    EXPECT_FALSE(set.has_value());
    auto temp = co_await kept.call_once(api::blobs::ListTempTagsRequest{});
    EXPECT_TRUE(temp.has_value());
    { auto drop = std::move(kept); }
    // The same owner may be closed again after StillRunning; with the last client gone it now
    // reports Stopped.
    auto awaited_4 = co_await started->owner.close(10s);
    EXPECT_EQ(awaited_4, CloseOutcome::Stopped);
  }());
  // The database was already closed by the first, timed-out close and must still be clean after
  // the second.
  EXPECT_FALSE(recovery_required(dir.root() / "blobs.db"));
}

TEST(FsStore, TheExitSequenceEndsWhileAnImportWaitsForRoomInTheInternalChannel) {
  StoreRoot dir;
  FsStoreHooks hooks;
  // Sends finished imports for as long as the main loop takes them; once the loop stops reading, a
  // full channel would hold this task (and the exit) for ever unless sends fail.
  hooks.tasks.push_back([](std::shared_ptr<StoreContext> ctx) -> asio::awaitable<void> {
    // Keeps just the sender and lets go of the context, so this endless task does not itself hold
    // the store's shared state.
    auto internal = ctx->internal;
    ctx.reset();
    for (;;) {
      // Nobody reads the progress; both ends are made anew in each round and the receiver goes
      // away with it.
      auto progress = platform::async::channel<api::blobs::ImportProgressItem>(1);
      StoreInternalCommand finish(
          FinishImport{ImportEntry{format::Hash::empty(), format::ContentFormat::Raw, {}, {}, {}}, std::move(progress.first)});
      auto op = internal.send(std::move(finish));
      // A failed send is the only way out of the loop, so the task ends only if the closing store
      // makes waiting sends fail.
      if (!co_await std::move(op)) co_return;
    }
  });
  auto rt = testing::app_runtime();
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root(), std::move(hooks));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    { auto drop = std::move(started->client); }
    auto awaited_5 = co_await started->owner.close(10s);
    // Stopped within the 10 s is the proof: a task stuck in its send would have held up the exit.
    EXPECT_EQ(awaited_5, CloseOutcome::Stopped);
  }());
}

TEST(FsStore, DroppingAnUnclosedOwnerOfARunningStoreReturnsAtOnceAndCountsItDetached) {
  StoreRoot dir;
  auto rt = testing::app_runtime();
  // Declared outside the coroutine so that the client outlives the owner, which is destroyed
  // unclosed when the coroutine ends.
  std::optional<api::StoreClient> kept;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root());
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    kept.emplace(started->client);
  }());
  // Getting here at all shows that the owner's destructor did not wait for the store, which the
  // kept client still holds open.
  EXPECT_EQ(running_detached_stores(), 1u);
  // Its last client gone, the detached store ends by itself and is no longer counted.
  kept.reset();
  for (int i = 0; i < 2000 && running_detached_stores() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running_detached_stores(), 0u);
  EXPECT_TRUE(store_threads_gone());
}

using NameSender = std::shared_ptr<std::optional<platform::async::OneshotSender<std::string>>>;
// The pointer is taken by value so that the coroutine frame owns it, however long the hook that
// made it lives. The sender works once and is moved out by send, so this may run only once for
// each sender.
asio::awaitable<void> send_thread_name(NameSender tx) {
  (void)std::move(**tx).send(platform::error::current_thread_name());
  co_return;
}

TEST(FsStore, StoreThreadsAreNumberedFromZeroAndNoTwoShareAName) {
  StoreRoot dir;
  auto [tx_, rx_] = platform::async::oneshot<std::string>();  // references: clang 14 cannot capture a structured binding
  auto& tx = tx_;
  auto& rx = rx_;
  auto name_tx = std::make_shared<std::optional<platform::async::OneshotSender<std::string>>>(std::move(tx));
  FsStoreHooks hooks;
  hooks.tasks.push_back([name_tx](std::shared_ptr<StoreContext>) { return send_thread_name(name_tx); });
  auto rt = testing::app_runtime();
  std::vector<std::string> kernel_names;
  rt->block_on([&]() -> asio::awaitable<void> {
    auto started = co_await start_fs_store(dir.root(), std::move(hooks));
    EXPECT_TRUE(started.has_value());
    if (!started) co_return;
    // The hook runs on a store thread, so after this wait at least one such thread exists to be
    // listed.
    auto name = co_await rx.recv();
    EXPECT_TRUE(name.has_value());
    if (name) {
      EXPECT_EQ(name->rfind("corvane-blob-store-", 0), 0u) << *name;
      kernel_names = testing::thread_names_with("blobstore-");
      // Both names must carry the same number: "corvane-blob-store-3" gives "3", and "blobstore-3"
      // has to be among the kernel names.
      const std::string number = name->substr(std::string("corvane-blob-store-").size());
      EXPECT_NE(std::find(kernel_names.begin(), kernel_names.end(), "blobstore-" + number), kernel_names.end());
    }
    { auto drop = std::move(started->client); }
    auto awaited_6 = co_await started->owner.close(10s);
    EXPECT_EQ(awaited_6, CloseOutcome::Stopped);
  }());
  // A set drops duplicates, so equal sizes mean that no name occurred twice.
  const std::set<std::string> unique(kernel_names.begin(), kernel_names.end());
  EXPECT_EQ(unique.size(), kernel_names.size());
  // The numbering is process-wide: only a process whose first store this is starts at 0.
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_TRUE(unique.count("blobstore-0") == 1);
  }
}

}  // namespace
}  // namespace corvane_blobs::store::fs

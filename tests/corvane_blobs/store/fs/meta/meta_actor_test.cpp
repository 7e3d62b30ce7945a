/*
 * Drives the metadata actor through its command channel on a two-thread runtime and checks when
 * writes are committed, when replies arrive and what survives a failure. The fixture starts an
 * actor over a commit-counting store; tests queue commands, keep the reply receivers, and use a
 * queued sync as the barrier after which the commit count and the file can be examined. Failure
 * tests wait for the actor's task to end and read its error. The failed-read tests skip the actor
 * and run the listing code over a snapshot whose backend fails at a chosen call, and one test
 * checks the file lock across two processes.
 */
#include "corvane_blobs/store/fs/meta/meta_actor.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "meta_fixture.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"
#include "support/async/virtual_clock.h"
#include "support/log/captured_log.h"
#include "support/mosk/fault_injecting_backend.h"

namespace corvane_blobs::store::fs::meta {
namespace {

using api::blobs::Tag;
using format::ContentFormat;
using format::HashAndFormat;
using platform::async::OneshotReceiver;
using platform::async::oneshot;
using testing::Engine;
using testing::StoreDir;
using testing::TestMetaStore;
using ActorResult = platform::error::Result<void, ActorError>;

// Fills all 32 bytes with `n`, so hashes sort in the order of `n`; the listing tests rely on that.
Hash actor_hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}
EntryState actor_owned(std::uint64_t size) { return EntryState::complete(OwnedData{size}, OwnedOutboard{}); }

class MetaActorTest : public ::testing::Test {
 protected:
  void SetUp() override { rt_ = std::move(*platform::async::Runtime::create({.worker_threads = 2})); }
  // The handle goes first, because an actor with no senders left ends by itself and finish() can
  // then return. The runtime goes last, since finish() still blocks on it.
  void TearDown() override {
    db_.reset();
    if (actor_) (void)finish();
    rt_.reset();
  }

  // A test may call this again, but only after dropping `db_` and calling finish(), so that the
  // old actor no longer holds the same file.
  void start(BatchLimits limits = {}, std::shared_ptr<Engine> engine = nullptr) {
    engine_.reset();  // the previous engine lets go of the file's lock
    engine_ = engine ? std::move(engine) : Engine::create(dir_.db());
    ds_ = std::make_shared<DeleteSet>(dir_.paths(), real_file_system(), registry_);
    auto [db, rx] = meta_channel();
    // Batch deadlines follow the virtual clock, so no batch times out unless a test advances it.
    // The wall clock is pinned to the epoch.
    MetaActorOptions options{limits, &clock_, [] { return std::chrono::system_clock::time_point(); }};
    auto actor = start_meta_actor(std::make_unique<TestMetaStore>(engine_), std::move(rx), ds_, std::move(options));
    ASSERT_TRUE(actor) << actor.error().message();
    // Starting the actor makes a commit of its own while opening the tables; taking the count here
    // keeps it out of commits().
    initial_commits_ = engine_->commits;
    actor_.emplace(platform::async::spawn(*rt_, meta_actor_handle(std::move(*actor))));
    db_.emplace(std::move(db));
  }
  // Waits for the actor's task to end and returns its result.
  ActorResult finish() {
    // `actor_` is emptied before the wait so that TearDown does not join the same task a second
    // time.
    auto handle = std::move(*actor_);
    actor_.reset();
    auto joined = rt_->block_on([](platform::async::JoinHandle<ActorResult> h) -> asio::awaitable<ActorResult> {
      auto op = h.join();
      auto r = co_await std::move(op);
      co_return std::move(*r);
    }(std::move(handle)));
    return joined;
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt_->block_on(std::move(op));
  }
  // Queues a command without waiting for its reply.
  template <class C>
  void queue(C command) {
    // This waits for the send alone; the answer goes to the receiver the caller kept. A failed
    // assertion returns from this helper but does not end the calling test.
    auto sent = run(db_->send(MetaCommand::of(std::move(command))));
    ASSERT_TRUE(sent) << sent.error().message();
  }
  OneshotReceiver<WriteReply> queue_set(const Hash& h, EntryState s) {
    auto [tx, rx] = oneshot<WriteReply>();
    queue(Set{h, std::move(s), std::move(tx)});
    return std::move(rx);
  }
  OneshotReceiver<GetReply> queue_get(const Hash& h) {
    auto [tx, rx] = oneshot<GetReply>();
    queue(Get{h, std::move(tx)});
    return std::move(rx);
  }
  // The sync is answered once the writes ahead of it are committed, which lets a test force a
  // commit without moving the virtual clock. If that commit fails, the receiver ends empty.
  OneshotReceiver<api::blobs::IoResult<void>> queue_sync() {
    auto [tx, rx] = oneshot<api::blobs::IoResult<void>>();
    queue(SyncDb{{}, std::move(tx), {}, {}});
    return std::move(rx);
  }
  // Gives nullopt when the sender was dropped without an answer, which is how tests recognise an
  // abandoned command. The receiver is passed by reference, which holds because run() blocks until
  // the coroutine is done.
  template <class T>
  std::optional<T> wait(OneshotReceiver<T>& rx) {
    return run([](OneshotReceiver<T>& r) -> asio::awaitable<std::optional<T>> {
      auto op = r.recv();
      co_return co_await std::move(op);
    }(rx));
  }
  int commits() const { return engine_->commits - initial_commits_; }
  // What the database holds for `h` now, read outside the actor.
  std::optional<std::vector<std::uint8_t>> committed_row(const Hash& h) {
    // A new read transaction sees committed state only, so writes in the actor's open batch do not
    // show up here.
    auto txn = mosk::tree_store::begin_read_transaction(engine_->pages, engine_->tracker);
    auto tables = ReadMetaTables::open(*txn);
    EXPECT_TRUE(tables);
    auto found = (*tables)->get(TableId::Blobs, Bytes(h.as_bytes()));
    if (!*found) return std::nullopt;
    auto v = (*found)->value();
    return std::vector<std::uint8_t>(v.begin(), v.end());
  }

  StoreDir dir_;
  OpenFileRegistry registry_;
  // The actor holds a pointer to this clock. It is declared before the runtime, so it is destroyed
  // after it.
  platform::async::testing::VirtualClock clock_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<DeleteSet> ds_;
  int initial_commits_ = 0;
  std::unique_ptr<platform::async::Runtime> rt_;
  std::optional<MetaDb> db_;
  std::optional<platform::async::JoinHandle<ActorResult>> actor_;
};

TEST_F(MetaActorTest, WritesShareOneCommitReadsBetweenThemSeeThemAndSyncWaitsForTheCommit) {
  start();
  auto first = queue_set(actor_hash_of(1), actor_owned(10));
  // This read is queued while the write batch is open, and it must see the entry for hash 1
  // although nothing has been committed yet.
  auto between = queue_get(actor_hash_of(1));
  auto second = queue_set(actor_hash_of(2), actor_owned(20));
  auto sync = queue_sync();
  ASSERT_TRUE(wait(sync));
  // Two sets, a get and a sync add up to a single commit: the read does not split the batch.
  EXPECT_EQ(commits(), 1);
  EXPECT_TRUE(*wait(first));
  EXPECT_TRUE(*wait(second));
  auto seen = wait(between);
  ASSERT_TRUE(seen && *seen && **seen);
  EXPECT_EQ((**seen)->to_bytes()->to_vector(), actor_owned(10).to_bytes()->to_vector());
  EXPECT_TRUE(committed_row(actor_hash_of(2)));

  // A read batch, ended by a write that the next read then sees.
  auto before = queue_get(actor_hash_of(3));
  auto third = queue_set(actor_hash_of(3), actor_owned(30));
  auto after = queue_get(actor_hash_of(3));
  auto sync2 = queue_sync();
  ASSERT_TRUE(wait(sync2));
  // The optional inside the reply is empty for the get queued ahead of the write and filled for
  // the one behind it, so commands take effect in queue order.
  EXPECT_FALSE(**wait(before));
  EXPECT_TRUE(**wait(after));
  // The count runs from start(): one commit for hashes 1 and 2, one for hash 3.
  EXPECT_EQ(commits(), 2);
}

// Three sets must give exactly three commits, so a limit of 0 behaves like 1 and the sync behind
// them adds no commit.
TEST_F(MetaActorTest, ACountLimitOfOneOrZeroCommitsEveryWriteAlone) {
  for (std::uint64_t limit : {0u, 1u}) {
    BatchLimits limits;
    limits.write_batch_commands = limit;
    start(limits);
    // The reply receivers are dropped at once, so the actor also has to carry on when nobody is
    // waiting for its answer.
    for (std::uint8_t i = 0; i < 3; ++i) (void)queue_set(actor_hash_of(i), actor_owned(i));
    auto sync = queue_sync();
    ASSERT_TRUE(wait(sync));
    EXPECT_EQ(commits(), 3) << limit;
    // Dropping the last handle ends the actor, which has to happen before the next round's start()
    // opens the same file.
    db_.reset();
    EXPECT_TRUE(finish());
  }
}

TEST_F(MetaActorTest, ALoneWriteCommitsAtItsDeadlineAndTheQueuedUpdateReturnsFirst) {
  start();
  ASSERT_TRUE(run(db_->merge_nowait(actor_hash_of(1), EntryState::partial(5))));
  // The actor runs on worker threads, so wait until it has armed its deadline. Advancing earlier
  // would move the time from which the deadline is counted, and 499 + 1 ms would no longer reach
  // it.
  run(clock_.wait_for_timers(1));
  EXPECT_EQ(commits(), 0);
  clock_.advance(std::chrono::milliseconds(499));
  EXPECT_EQ(commits(), 0);
  clock_.advance(std::chrono::milliseconds(1));
  // The timer fires at 500 virtual milliseconds, but the commit happens on a worker thread in real
  // time, so poll for it, for roughly five seconds at the least before giving up.
  for (int i = 0; i < 5000 && commits() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(commits(), 1);
  EXPECT_TRUE(committed_row(actor_hash_of(1)));
}

TEST_F(MetaActorTest, ShutdownClosesTheDatabaseBeforeAnsweringAndDropsWhatIsQueuedBehind) {
  start();
  auto written = queue_set(actor_hash_of(1), actor_owned(1));
  auto [tx, rx] = oneshot<std::monostate>();
  queue(Shutdown{{}, std::move(tx), {}, {}});
  auto behind = queue_get(actor_hash_of(1));
  ASSERT_TRUE(wait(rx));
  // Checked right after the reply with no polling, so the close has to come before the answer.
  EXPECT_TRUE(engine_->closed);
  EXPECT_TRUE(*wait(written));
  EXPECT_TRUE(committed_row(actor_hash_of(1)));
  // The get behind the shutdown is never run; its sender is dropped and the wait ends empty.
  EXPECT_FALSE(wait(behind));
  // A raw send reports that the actor is down, while the wrapper methods below replace that with
  // the name of the operation that could not be sent.
  auto down = run(db_->send(MetaCommand::of(Get{actor_hash_of(1), oneshot<GetReply>().first})));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "actor down");
  EXPECT_EQ(run(db_->get(actor_hash_of(1))).error().message(), "send get");
  EXPECT_EQ(run(db_->update(actor_hash_of(1), actor_owned(1))).error().message(), "send update");
  EXPECT_EQ(run(db_->snapshot()).error().message(), "send snapshot");
  EXPECT_TRUE(finish());
}

TEST_F(MetaActorTest, DroppingEveryHandleCommitsTheOpenBatchAndEndsNormally) {
  start();
  ASSERT_TRUE(run(db_->merge_nowait(actor_hash_of(1), EntryState::partial(5))));
  // The virtual clock is never advanced here, so it is the closing of the channel, not a deadline,
  // that makes the actor commit.
  db_.reset();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(engine_->closed);
  EXPECT_TRUE(committed_row(actor_hash_of(1)));
}

TEST_F(MetaActorTest, FilesADeleteDropsGoOnlyOnceItsBatchHasCommitted) {
  start();
  const Hash h = actor_hash_of(9);
  ASSERT_TRUE(run(db_->update(h, actor_owned(20000))));
  // Commits the entry first, so that the delete below starts a batch of its own and the count
  // stands at 1 before it.
  auto first = queue_sync();
  ASSERT_TRUE(wait(first));
  std::ofstream(dir_.paths().data_file(h)) << "data";
  std::ofstream(dir_.paths().outboard_file(h)) << "outboard";
  auto [tx, rx] = oneshot<api::blobs::IoResult<void>>();
  queue(Delete{{{h}, true}, std::move(tx), {}, {}});
  ASSERT_TRUE(*wait(rx));  // answered while its batch is still open
  EXPECT_EQ(commits(), 1);
  EXPECT_TRUE(std::filesystem::exists(dir_.paths().data_file(h)));
  EXPECT_TRUE(std::filesystem::exists(dir_.paths().outboard_file(h)));
  // The files must be gone when this sync is answered, so they are removed after the commit but
  // before the reply.
  auto second = queue_sync();
  ASSERT_TRUE(wait(second));
  EXPECT_EQ(commits(), 2);
  EXPECT_FALSE(std::filesystem::exists(dir_.paths().data_file(h)));
  EXPECT_FALSE(std::filesystem::exists(dir_.paths().outboard_file(h)));
  EXPECT_FALSE(committed_row(h));
}

TEST_F(MetaActorTest, AFailingCommandLosesItsWholeBatchKeepsItsFilesAndStopsTheActor) {
  start();
  ASSERT_TRUE(run(db_->update(actor_hash_of(9), actor_owned(20000))));
  auto sync = queue_sync();
  ASSERT_TRUE(wait(sync));
  std::ofstream(dir_.paths().data_file(actor_hash_of(9))) << "data";

  // One batch now gathers a set of hash 1 with size 10, a delete of hash 9 and an update of hash 1
  // to size 20. The last conflicts with the first and brings down all three.
  auto applied = queue_set(actor_hash_of(1), EntryState::partial(10));
  auto [dtx, drx] = oneshot<api::blobs::IoResult<void>>();
  queue(Delete{{{actor_hash_of(9)}, true}, std::move(dtx), {}, {}});
  auto [utx, urx] = oneshot<WriteReply>();
  queue(Update{actor_hash_of(1), EntryState::partial(20), std::move(utx)});
  // `db_` is still held, so the task can end only because of the actor's own error.
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "inconsistent database state: validated size mismatch 10 20");
  // Set and delete were answered when applied, before the batch was lost: a positive reply does
  // not mean the change is on disk.
  EXPECT_TRUE(*wait(applied));
  EXPECT_TRUE(*wait(drx));
  EXPECT_FALSE(wait(urx));
  EXPECT_FALSE(committed_row(actor_hash_of(1)));
  EXPECT_TRUE(committed_row(actor_hash_of(9)));
  EXPECT_TRUE(std::filesystem::exists(dir_.paths().data_file(actor_hash_of(9))));
  // The aborted batch must also drop its planned file deletions, or a later pass could remove the
  // data of an entry that still exists.
  EXPECT_TRUE(ds_->pending().empty());
  EXPECT_EQ(run(db_->get(actor_hash_of(9))).error().message(), "send get");
}

TEST_F(MetaActorTest, AFailedCommitDeletesNothingAndStopsTheActor) {
  start();
  ASSERT_TRUE(run(db_->update(actor_hash_of(9), actor_owned(20000))));
  // wait() takes an lvalue reference; the unique_ptr turns the temporary receiver into one that
  // lives to the end of the statement.
  ASSERT_TRUE(wait(*std::make_unique<OneshotReceiver<api::blobs::IoResult<void>>>(queue_sync())));
  std::ofstream(dir_.paths().data_file(actor_hash_of(9))) << "data";
  // Armed after the sync, so the commit that fails is the one carrying the delete. The store
  // clears the flag when it uses it.
  engine_->fail_next_commit = true;
  auto [dtx, drx] = oneshot<api::blobs::IoResult<void>>();
  queue(Delete{{{actor_hash_of(9)}, true}, std::move(dtx), {}, {}});
  auto sync = queue_sync();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ActorErrorKind::Commit);
  EXPECT_EQ(result.error().message(), "commit error: injected commit failure");
  EXPECT_TRUE(*wait(drx));
  // The delete was answered on being applied, but the sync depended on the commit and is dropped
  // unanswered.
  EXPECT_FALSE(wait(sync));
  EXPECT_TRUE(std::filesystem::exists(dir_.paths().data_file(actor_hash_of(9))));
  EXPECT_TRUE(committed_row(actor_hash_of(9)));
}

// A tag write that fails in the storage may have left the tree half changed: the batch is never
// committed, the command is not answered, and the actor stops.
TEST_F(MetaActorTest, AStorageErrorWhileWritingATagAbortsTheBatch) {
  auto state = std::make_shared<support::mosk::FaultState>();
  support::mosk::NewFileOptions geometry;
  // Small pages force the tags over several of them: 40 entries with 7-byte names and 33-byte
  // values need at least 1600 bytes. Without a cache, reading those pages reaches the failing
  // backend.
  geometry.page_size = 512;
  geometry.usable_bytes = 512 * 1024;
  geometry.cache_size = 0;
  start({}, Engine::create_on(std::make_unique<support::mosk::FaultInjectingBackend>(state), geometry));
  const HashAndFormat v{actor_hash_of(1), ContentFormat::Raw};
  for (int i = 0; i < 40; ++i) {
    auto [tx, rx] = oneshot<api::blobs::IoResult<void>>();
    queue(SetTag{{Tag::from("tag-" + std::to_string(100 + i)), v}, std::move(tx), {}, {}});
  }
  auto sync = queue_sync();
  ASSERT_TRUE(wait(sync));

  const int committed = commits();
  // This write has to be applied and acknowledged before the fault is armed, so that the batch
  // holds something to lose.
  auto [first_tx, first_rx] = oneshot<api::blobs::IoResult<void>>();
  queue(SetTag{{Tag::from("new-a"), v}, std::move(first_tx), {}, {}});
  ASSERT_TRUE(*wait(first_rx));
  state->fail_at(0);
  auto [tx, rx] = oneshot<api::blobs::IoResult<void>>();
  // As bytes, the name sorts between "tag-125" and "tag-126", so the insert lands inside the
  // existing range of tags.
  queue(SetTag{{Tag::from("tag-125x"), v}, std::move(tx), {}, {}});
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ActorErrorKind::Storage);
  EXPECT_FALSE(wait(rx));
  EXPECT_EQ(commits(), committed);  // "new-a", acknowledged in the same batch, is lost with it
}

TEST_F(MetaActorTest, ASnapshotListsEveryBlobInOrderAndIgnoresLaterWrites) {
  start();
  ASSERT_TRUE(run(db_->update(actor_hash_of(3), actor_owned(3))));
  ASSERT_TRUE(run(db_->update(actor_hash_of(1), EntryState::partial(std::nullopt))));
  auto sync = queue_sync();
  ASSERT_TRUE(wait(sync));
  auto snapshot = run(db_->snapshot());
  ASSERT_TRUE(snapshot);
  // Written and committed after the snapshot was taken, so hash 2 must be missing from the listing
  // although it would sort between the two others.
  ASSERT_TRUE(run(db_->update(actor_hash_of(2), actor_owned(2))));
  auto sync2 = queue_sync();
  ASSERT_TRUE(wait(sync2));
  auto listed = run([](std::unique_ptr<ReadMetaTables> s) -> asio::awaitable<std::vector<Hash>> {
    auto [tx, rx] = platform::async::channel<api::blobs::IoResult<Hash>>(1);
    auto walk = platform::async::spawn(list_blobs_task(std::move(s), std::move(tx)));
    std::vector<Hash> out;
    for (;;) {
      auto op = rx.recv();
      auto item = co_await std::move(op);
      // An empty receive means the walk has dropped its sender, which marks the end of the
      // listing.
      if (!item) break;
      out.push_back(**item);
    }
    auto joined = walk.join();
    (void)co_await std::move(joined);
    co_return out;
  }(std::move(*snapshot)));
  EXPECT_EQ(listed, (std::vector<Hash>{actor_hash_of(1), actor_hash_of(3)}));
}

// A committed store of 40 tags and 40 blobs on a file whose every page read reaches the backend, with
// a read snapshot over it; the backend then fails its `n`-th call from now.
struct FailingSnapshot {
  std::shared_ptr<support::mosk::FaultState> state = std::make_shared<support::mosk::FaultState>();
  std::shared_ptr<Engine> engine;
  std::unique_ptr<ReadMetaTables> tables;
  std::vector<Hash> hashes;

  explicit FailingSnapshot(const PathOptions& paths, std::uint64_t n) {
    support::mosk::NewFileOptions geometry;
    geometry.page_size = 512;
    geometry.usable_bytes = 512 * 1024;
    geometry.cache_size = 0;
    engine = Engine::create_on(std::make_unique<support::mosk::FaultInjectingBackend>(state), geometry);
    OpenFileRegistry registry;
    // Opening the write tables needs a delete-set transaction even though nothing is deleted here.
    DeleteSet ds(paths, real_file_system(), registry);
    {
      auto dtx = ds.begin_write();
      auto txn = std::move(*mosk::tree_store::begin_write_transaction(engine->pages, engine->tracker));
      auto t = std::move(*MetaTables::open(*txn, dtx));
      const auto value = hash_and_format_to_stored({actor_hash_of(1), ContentFormat::Raw});
      const auto entry = actor_owned(1).to_bytes()->to_vector();
      for (int i = 0; i < 40; ++i) {
        auto name = Tag::from("tag-" + std::to_string(100 + i));
        EXPECT_TRUE(t->tags.insert(Bytes(name.bytes), value));
        // Bytes 10 to 49 in rising order, so `hashes` is also the order in which a listing should
        // return them.
        hashes.push_back(actor_hash_of(static_cast<std::uint8_t>(10 + i)));
        EXPECT_TRUE(t->blobs.insert(Bytes(hashes.back().as_bytes()), entry));
      }
      // The tables were opened on the transaction, so they are closed and released before it is
      // moved into the commit.
      t->close();
      t.reset();
      EXPECT_TRUE(mosk::tree_store::commit_write_transaction(std::move(txn)));
    }
    auto rtxn = mosk::tree_store::begin_read_transaction(engine->pages, engine->tracker);
    tables = std::move(*ReadMetaTables::open(*rtxn));
    // Armed last, so that building the store and opening the tables use up none of the `n` calls;
    // counting starts with the reads of the code under test.
    state->fail_at(n);
  }
};

// Each `n` ends in one of three ways: the command fails with no reply, the reply ends in one error
// item, or all 40 tags arrive because the failure came too late to matter.
TEST_F(MetaActorTest, AFailedReadEndsATagListingWithAnErrorItemOrFailsItUnanswered) {
  bool error_after_tags = false;
  for (std::uint64_t n = 0; n < 12; ++n) {
    FailingSnapshot snap(dir_.paths(), n);
    ProtectedSet none;
    auto [tx, rx] = oneshot<std::vector<api::blobs::TagListItem>>();
    // The handler is called directly and has finished on return, so try_recv() is enough to tell
    // an answer from none.
    auto handled = handle_read_command(*snap.tables, ListTags{{true, true, std::nullopt, std::nullopt}, std::move(tx), {}, {}},
                                       Op{}, none);
    auto reply = rx.try_recv();
    if (!handled) {
      EXPECT_EQ(handled.error().kind(), ActorErrorKind::Storage) << n;
      EXPECT_FALSE(reply) << n;
      continue;
    }
    ASSERT_TRUE(reply) << n;
    // An error may stand only in the last place. Writing `i + 1 < size` keeps an empty reply from
    // wrapping the unsigned bound.
    for (std::size_t i = 0; i + 1 < reply->size(); ++i) EXPECT_TRUE((*reply)[i]) << n << " item " << i;
    if (reply->size() == 40 && reply->back()) continue;  // the failure came after the walk
    ASSERT_FALSE(reply->empty()) << n;
    EXPECT_FALSE(reply->back()) << n;
    if (!reply->back()) {
      EXPECT_EQ(reply->back().error().kind(), platform::error::IoKind::Other);
    }
    error_after_tags = error_after_tags || reply->size() > 1;
  }
  // Makes sure some `n` failed in the middle of the walk; otherwise the loop could pass without
  // ever seeing tags followed by an error.
  EXPECT_TRUE(error_after_tags);
}

TEST_F(MetaActorTest, AFailedReadEndsABlobListingWithTheHashesSentSoFarAndAnErrorLine) {
  bool cut_short = false;
  for (std::uint64_t n = 0; n < 12; ++n) {
    test_support::CapturedLog log("corvane_blobs=error");
    FailingSnapshot snap(dir_.paths(), n);
    auto listed = run([](std::unique_ptr<ReadMetaTables> s) -> asio::awaitable<std::vector<Hash>> {
      auto [tx, rx] = platform::async::channel<api::blobs::IoResult<Hash>>(4);
      auto walk = platform::async::spawn(list_blobs_task(std::move(s), std::move(tx)));
      std::vector<Hash> out;
      for (;;) {
        auto op = rx.recv();
        auto item = co_await std::move(op);
        if (!item) break;
        out.push_back(**item);
      }
      auto joined = walk.join();
      (void)co_await std::move(joined);
      co_return out;
    }(std::move(snap.tables)));
    ASSERT_LE(listed.size(), snap.hashes.size());
    // Whatever arrived must be an unbroken prefix of the stored hashes, with nothing skipped or
    // reordered.
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), snap.hashes.begin())) << n;
    const bool logged = log.contains(platform::log::Level::Error, "corvane_blobs::store::fs::meta", "error listing blobs: ");
    // The receiver gets no error item, so the log line is the only sign of a short listing: 17 of
    // 40 hashes would require it, all 40 forbid it.
    EXPECT_EQ(logged, listed.size() < snap.hashes.size()) << n;
    cut_short = cut_short || (!listed.empty() && listed.size() < snap.hashes.size());
  }
  EXPECT_TRUE(cut_short);
}

TEST_F(MetaActorTest, ASecondProcessIsRefusedTheLock) {
  auto held = lock_meta_database_file(dir_.db());
  ASSERT_TRUE(held) << held.error().message();
  const pid_t pid = ::fork();
  // The child has only the forking thread, not the runtime's workers. It leaves through _exit so
  // that the fixture's cleanup does not delete the directory the parent still uses, and reports
  // the outcome as its exit status.
  if (pid == 0) {
    auto second = lock_meta_database_file(dir_.db());
    ::_exit(!second && second.error().message() == "database error: Database already open. Cannot acquire lock." ? 0
                                                                                                                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status to read, so that case is ruled out first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace corvane_blobs::store::fs::meta

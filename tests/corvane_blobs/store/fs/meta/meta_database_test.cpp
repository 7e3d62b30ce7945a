/*
 * Opens metadata databases by path, as opposed to handing the actor a test store, and checks what
 * a file keeps across sessions and which files are refused. Each with_actor call is a full session
 * that opens the file, runs a body against the actor, shuts it down and joins its task, which
 * leaves the file unlocked. Between sessions the tests read or patch the file directly, so a
 * session must have ended before the next step touches it.
 */
#include "corvane_blobs/store/fs/meta/meta_database.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "meta_fixture.h"
#include "mosk/tree_store/page_store/xxh3.h"
#include "platform/async/join_handle.h"
#include "platform/async/runtime.h"

namespace corvane_blobs::store::fs::meta {
namespace {

using testing::StoreDir;
using ActorResult = platform::error::Result<void, ActorError>;

Hash database_hash_of(std::uint8_t n) {
  std::array<std::uint8_t, 32> b{};
  b.fill(n);
  return Hash(b);
}

// The stored definition records of the four tables, read with the engine alone.
std::vector<std::vector<std::uint8_t>> stored_definitions(const std::filesystem::path& path) {
  // Takes the file's lock itself, so this works only while no actor has the database open.
  auto backend = lock_meta_database_file(path);
  EXPECT_TRUE(backend);
  auto db = mosk::open_database(std::move(*backend), false, 4096, std::nullopt, 1 << 20);
  EXPECT_TRUE(db);
  auto txn = (*db)->begin_read();
  EXPECT_TRUE(txn);
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : kMetaTables) {
    auto def = txn->get_table(std::string(t.name), mosk::tree_store::TableKind::Table);
    EXPECT_TRUE(def && *def) << t.name;
    // A missing table shortens the result instead of leaving a gap, so callers should check the
    // count.
    if (def && *def) out.push_back((*def)->encode());
  }
  return out;
}

class MetaDatabase : public ::testing::Test {
 protected:
  platform::error::Result<MetaActor, ActorError> open(platform::async::Receiver<MetaCommand> rx) {
    auto ds = std::make_shared<DeleteSet>(dir_.paths(), real_file_system(), registry_);
    return open_meta_database(dir_.db(), std::move(rx), ds);
  }
  // Runs the actor on a fresh runtime while `body` uses it, then shuts it down.
  template <class Body>
  void with_actor(Body body) {
    auto rt = std::move(*platform::async::Runtime::create({.worker_threads = 1}));
    auto [db, rx] = meta_channel();
    auto actor = open(std::move(rx));
    ASSERT_TRUE(actor) << actor.error().chain();
    auto task = platform::async::spawn(*rt, meta_actor_handle(std::move(*actor)));
    // `body` lives in this frame until block_on returns, so a coroutine made from a capturing
    // lambda can keep using its captures across suspensions.
    rt->block_on(body(db));
    auto [tx, done] = platform::async::oneshot<std::monostate>();
    auto result = rt->block_on([](MetaDb& d, platform::async::OneshotSender<std::monostate> t,
                                  platform::async::OneshotReceiver<std::monostate> r,
                                  platform::async::JoinHandle<ActorResult> h) -> asio::awaitable<bool> {
      auto send = d.send(MetaCommand::of(Shutdown{{}, std::move(t), {}, {}}));
      if (!co_await std::move(send)) co_return false;
      auto wait = r.recv();
      if (!co_await std::move(wait)) co_return false;
      // The shutdown reply alone does not tell how the task ended; joining it shows that the actor
      // returned without an error.
      auto join = h.join();
      auto joined = co_await std::move(join);
      co_return joined && *joined;
    }(db, std::move(tx), std::move(done), std::move(task)));
    EXPECT_TRUE(result);
  }

  StoreDir dir_;
  OpenFileRegistry registry_;
};

TEST_F(MetaDatabase, AFreshFileKeepsItsEntriesAndTablesAcrossReopening) {
  // Three bytes of value 9, held inline in the entry, so the round trip needs no data file.
  const auto state = EntryState::complete(InlineData{std::make_shared<const std::vector<std::uint8_t>>(3, 9)},
                                          NotNeededOutboard{});
  with_actor([&](MetaDb& db) -> asio::awaitable<void> {
    auto op = db.update(database_hash_of(1), state);
    EXPECT_TRUE(co_await std::move(op));
  });
  // Read between the sessions, when the first actor has released the lock.
  const auto before = stored_definitions(dir_.db());
  ASSERT_EQ(before.size(), 4u);
  with_actor([&](MetaDb& db) -> asio::awaitable<void> {
    auto op = db.get(database_hash_of(1));
    auto got = co_await std::move(op);
    EXPECT_TRUE(got && *got);
    if (got && *got) {
      EXPECT_EQ(*std::get<InlineData>((*got)->as_complete()->data_location).bytes, std::vector<std::uint8_t>(3, 9));
    }
    auto snap = db.snapshot();
    EXPECT_TRUE(co_await std::move(snap));
  });
  // Compares the encoded records byte for byte, so reopening and reading must leave the
  // definitions as they were.
  EXPECT_EQ(stored_definitions(dir_.db()), before);
}

TEST_F(MetaDatabase, ASecondProcessIsRefusedWithTheLockError) {
  auto [db, rx] = meta_channel();
  // `held` is an actor that is never run; keeping it alive until the child has been reaped is what
  // keeps the file locked.
  auto held = open(std::move(rx));
  ASSERT_TRUE(held) << held.error().chain();
  const pid_t pid = ::fork();
  // The child passes its verdict through the exit status and uses _exit, so the fixture does not
  // remove the shared directory from there.
  if (pid == 0) {
    auto [db2, rx2] = meta_channel();
    auto second = open(std::move(rx2));
    const bool refused = !second && second.error().kind() == ActorErrorKind::Database &&
                         second.error().message() == "database error: Database already open. Cannot acquire lock.";
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(MetaDatabase, AFileOfAnOlderFormatIsRefusedNamingItsVersion) {
  // An empty session leaves a valid, closed file to patch.
  with_actor([](MetaDb&) -> asio::awaitable<void> { co_return; });
  {
    // Both commit slots claim format version 1, with checksums that hold.
    std::fstream f(dir_.db(), std::ios::in | std::ios::out | std::ios::binary);
    // The slots are 128 bytes each, at 64 to 191 and 192 to 319. Both are patched so that neither
    // still offers the current version.
    for (std::streamoff slot : {64, 192}) {
      std::array<std::uint8_t, 128> bytes{};
      f.seekg(slot);
      f.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
      bytes[0] = 1;
      // The checksum covers the first 112 bytes and fills the last 16, lowest byte first, so bits
      // 8 to 15 land at offset 113. Without a new sum the slot would fail its checksum instead of
      // its version.
      const auto sum = mosk::tree_store::page_store::xxh3_hash128(std::span<const std::uint8_t>(bytes.data(), 112));
      for (int i = 0; i < 16; ++i) bytes[112 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
      // A stream open for both needs a seek between reading and writing, and the read has moved
      // the position past the slot.
      f.seekp(slot);
      f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
  }
  // The stream went out of scope above, so the patched bytes are written out before the file is
  // opened.
  auto [db, rx] = meta_channel();
  auto refused = open(std::move(rx));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ActorErrorKind::Other);
  // The message of this kind is generic; the text that names the version is found only in the
  // cause.
  EXPECT_EQ(refused.error().message(), "ActorError::Other");
  ASSERT_NE(refused.error().cause(), nullptr);
  EXPECT_EQ(refused.error().cause()->message(),
            "migration from mosk v1 no longer supported; upgrade with an older mosk version first");
}

}  // namespace
}  // namespace corvane_blobs::store::fs::meta

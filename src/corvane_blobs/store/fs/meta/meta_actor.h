#pragma once
// The metadata actor: the one task that owns the blob store's metadata database and serves
// `MetaCommand`s from a bounded queue (capacity 100), grouping them into transactions.
//
// Consecutive read commands share one read transaction (a read batch); consecutive write commands,
// with the reads that arrive between them, share one write transaction (a write batch), committed
// once at its end and followed by the deletion of the files it dropped. A batch ends at its command
// limit, at its deadline, at a command of another group (which starts the next cycle) or when the
// queue closes. Top-level commands run between batches, so `SyncDb` is answered only after every
// earlier write has committed.
//
// Write commands are answered once applied, before their batch commits. A failing command, transaction
// or commit stops the actor for good: the batch is dropped uncommitted (its acknowledged writes are
// lost), nothing it marked is deleted, queued commands are dropped unanswered and every later send
// fails with "actor down".
//
// Executor: the store's start-up spawns the actor on the worker its main loop runs on (fs_store.cpp),
// so a command from the main loop reaches it without a thread hop; its bodies never wait. Cancellation:
// none is taken; it ends at `Shutdown`, when its queue closes (every `MetaDb` gone) or at a failure.

#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "corvane_blobs/store/fs/delete_set.h"
#include "corvane_blobs/store/fs/meta/meta_command.h"
#include "corvane_blobs/store/fs/options.h"
#include "mosk/file_backend.h"
#include "mosk/tree_store/read_transaction.h"
#include "mosk/tree_store/write_transaction.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"

namespace corvane_blobs::store::fs::meta {

inline constexpr std::size_t kMetaQueueCapacity = 100;

// What the actor needs of its open database: transactions, the commit, and the close.
class MetaStore {
 public:
  virtual ~MetaStore() = default;
  virtual mosk::Result<mosk::tree_store::ReadTransaction, platform::error::Error> begin_read() = 0;
  virtual mosk::Result<std::unique_ptr<mosk::tree_store::WriteTransaction>, platform::error::Error> begin_write() = 0;
  // The transaction is over either way; on an error none of its changes is in the database.
  virtual mosk::Result<void, platform::error::Error> commit(std::unique_ptr<mosk::tree_store::WriteTransaction> txn) = 0;
  // Final commit and header update; releases the file lock.
  virtual void close() = 0;
};

// The handle through which the rest of the store reaches the actor; cheap to copy.
class MetaDb {
 public:
  explicit MetaDb(platform::async::Sender<MetaCommand> tx) : tx_(std::move(tx)) {}

  // Queues `command`, waiting for room; "actor down" once the actor has stopped.
  asio::awaitable<blobs::IoResult<void>> send(MetaCommand command);
  // The entry state with its inline bytes, or none. "send get" / "receive get".
  asio::awaitable<blobs::IoResult<std::optional<EntryState>>> get(Hash hash);
  // Replaces the state (`Set`). "send update" / "receive update".
  asio::awaitable<blobs::IoResult<void>> update(Hash hash, EntryState state);
  // Merges into the stored state (`Update`) and waits for it to be applied.
  asio::awaitable<blobs::IoResult<void>> merge(Hash hash, EntryState state);
  // `Update` without a reply: done once queued. "send update".
  asio::awaitable<blobs::IoResult<void>> merge_nowait(Hash hash, EntryState state);
  // A read snapshot that stays valid while held. "send snapshot" / "receive snapshot".
  asio::awaitable<blobs::IoResult<std::unique_ptr<ReadMetaTables>>> snapshot();

 private:
  platform::async::Sender<MetaCommand> tx_;
};

std::pair<MetaDb, platform::async::Receiver<MetaCommand>> meta_channel();

// The actor's queue with a lookahead slot for one command taken but not yet served.
class PeekableReceiver {
 public:
  explicit PeekableReceiver(platform::async::Receiver<MetaCommand> rx) : rx_(std::move(rx)) {}
  asio::awaitable<std::optional<MetaCommand>> recv();
  void push_back(MetaCommand command);
  // The next command if it arrives before `deadline` and `wanted` accepts it; a command of another
  // group goes back into the slot. Command and deadline are examined in random order when both are ready.
// `deadline` and this receiver must stay valid until the returned awaitable completes.
  asio::awaitable<std::optional<MetaCommand>> recv_matching(bool (*wanted)(const MetaCommand&),
                                                            platform::async::Deadline& deadline);
  // Refuses further sends (what is queued stays); then `drop` discards the slot and the queue.
  void close() { rx_.close(); }
  void drop();

 private:
  std::optional<MetaCommand> slot_;
  platform::async::Receiver<MetaCommand> rx_;
};

struct MetaActorOptions {
  BatchLimits limits;
  platform::async::Clock* clock = &platform::async::Clock::real();
  WallClock wall_clock = [] { return std::chrono::system_clock::now(); };
};

class MetaActor {
 public:
  MetaActor(MetaActor&&) noexcept = default;
  MetaActor& operator=(MetaActor&&) noexcept = default;

 private:
  friend platform::error::Result<MetaActor, ActorError> start_meta_actor(std::unique_ptr<MetaStore>,
                                                                         platform::async::Receiver<MetaCommand>,
                                                                         std::shared_ptr<DeleteSet>, MetaActorOptions);
  friend class MetaActorLoop;
  MetaActor(std::unique_ptr<MetaStore> db, platform::async::Receiver<MetaCommand> rx, std::shared_ptr<DeleteSet> ds,
            MetaActorOptions options)
      : cmds_(std::move(rx)), options_(std::move(options)), db_(std::move(db)), ds_(std::move(ds)) {}

  PeekableReceiver cmds_;
  MetaActorOptions options_;
  std::unique_ptr<MetaStore> db_;
  std::shared_ptr<DeleteSet> ds_;
  ProtectedSet protected_;
};

// Opens `path` for reading and writing (created when missing, never truncated) and takes its exclusive
// lock without waiting. Another process holding it: `Database` with the engine's "Database already
// open. Cannot acquire lock."; any other failure `Database` too.
platform::error::Result<std::unique_ptr<mosk::FileBackend>, ActorError> lock_meta_database_file(
    const std::filesystem::path& path);

// Runs the first write transaction of an open database: opens (creating the missing ones) the four
// tables, closes them and commits. On failure the database is closed and nothing is started.
platform::error::Result<MetaActor, ActorError> start_meta_actor(std::unique_ptr<MetaStore> db,
                                                                platform::async::Receiver<MetaCommand> rx,
                                                                std::shared_ptr<DeleteSet> ds,
                                                                MetaActorOptions options);

// Serves commands until `Shutdown`, the queue closing, or a failure; the database is closed on every
// way out. Success for the first two.
asio::awaitable<platform::error::Result<void, ActorError>> meta_actor_handle(MetaActor actor);

}  // namespace corvane_blobs::store::fs::meta

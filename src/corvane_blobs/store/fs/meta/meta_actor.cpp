/*
 * Serves metadata commands from a queue, one at a time. Requests enter through `MetaDb`, which
 * queues a command together with a one-shot channel where an answer is wanted.
 * `MetaActorLoop::run` takes a command, looks at its group and starts a read batch, a write batch
 * or `top_level`. `PeekableReceiver` links these steps: a command that chose a batch, or that
 * ended one by belonging to another group, returns to its slot and is the next one out.
 * `start_meta_actor` creates the tables before `meta_actor_handle` runs the loop, and the first
 * error ends the loop.
 */
#include "corvane_blobs/store/fs/meta/meta_actor.h"

#include <algorithm>
#include <random>

#include "platform/async/select.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"
#include "platform/log/span.h"

namespace corvane_blobs::store::fs::meta {

namespace {

using platform::error::IoError;
using platform::error::IoKind;
using Outcome = platform::error::Result<void, ActorError>;
IoError other(const char* message) { return IoError(IoKind::Other, message); }

constexpr const char* kMetaActorTarget = "corvane_blobs::store::fs::meta";


bool is_read(const MetaCommand& c) { return c.is_read(); }
// The filter of a write batch: its tables can answer reads as well, whereas a read batch has to
// stop at a write.
bool is_read_or_write(const MetaCommand& c) { return c.is_read() || c.is_write(); }

// Each thread seeds its own generator once, so calls need no lock; the lowest bit decides.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// A limit of 0 becomes 1. With 0 a batch would end before taking the command that `run` put back,
// and `run` would meet the same command again in every cycle.
std::uint64_t at_least_one(std::uint64_t limit) { return std::max<std::uint64_t>(limit, 1); }

// Runs one write transaction that only opens and closes the four tables, creating the missing ones.
Outcome create_tables(MetaStore& db, DeleteSet& ds) {
  auto dtx = ds.begin_write();
  auto txn = db.begin_write();
  if (!txn) return platform::error::unexpected(ActorError::transaction(std::move(txn.error())));
  auto tables = MetaTables::open(**txn, dtx);
  if (!tables) return platform::error::unexpected(ActorError::table(std::move(tables.error())));
  (*tables)->close();
  // The tables were opened on this transaction, so they are closed and destroyed before it is
  // handed to the commit.
  tables->reset();
  if (auto ok = db.commit(std::move(*txn)); !ok) return platform::error::unexpected(ActorError::commit(std::move(ok.error())));
  std::move(dtx).clear();  // nothing was marked
  return {};
}

}  // namespace

std::pair<MetaDb, platform::async::Receiver<MetaCommand>> meta_channel() {
  auto [tx, rx] = platform::async::channel<MetaCommand>(kMetaQueueCapacity);
  return {MetaDb(std::move(tx)), std::move(rx)};
}

// Success means only that the command is in the queue; if the actor stops before reaching it, the
// command is dropped unanswered.
asio::awaitable<blobs::IoResult<void>> MetaDb::send(MetaCommand command) {
  auto op = tx_.send(std::move(command));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(other("actor down"));
  co_return blobs::IoResult<void>();
}

asio::awaitable<blobs::IoResult<std::optional<EntryState>>> MetaDb::get(Hash hash) {
  auto [tx, rx] = platform::async::oneshot<GetReply>();
  auto op = tx_.send(MetaCommand::of(Get{hash, std::move(tx), platform::log::OwnedSpan::current()}));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(other("send get"));
  // If the command is dropped or fails, its sender goes without a reply; that ends this wait and
  // gives "receive get" instead of hanging.
  auto wait = rx.recv();
  auto reply = co_await std::move(wait);
  if (!reply) co_return platform::error::unexpected(other("receive get"));
  if (!*reply) co_return platform::error::unexpected(actor_error_to_io(std::move(reply->error())));
  co_return std::move(**reply);
}

namespace {
// Shared by `update` and `merge`. `queue` is a reference to the handle's own sender, so the
// `MetaDb` must stay alive until the awaitable completes.
asio::awaitable<blobs::IoResult<void>> await_write(platform::async::Sender<MetaCommand>& queue, MetaCommand command,
                                                   platform::async::OneshotReceiver<WriteReply> rx) {
  auto op = queue.send(std::move(command));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(other("send update"));
  auto wait = rx.recv();
  auto reply = co_await std::move(wait);
  if (!reply) co_return platform::error::unexpected(other("receive update"));
  if (!*reply) co_return platform::error::unexpected(actor_error_to_io(std::move(reply->error())));
  co_return blobs::IoResult<void>();
}
}  // namespace

asio::awaitable<blobs::IoResult<void>> MetaDb::update(Hash hash, EntryState state) {
  auto [tx, rx] = platform::async::oneshot<WriteReply>();
  auto op = await_write(tx_, MetaCommand::of(Set{hash, std::move(state), std::move(tx), platform::log::OwnedSpan::current()}), std::move(rx));
  co_return co_await std::move(op);
}

asio::awaitable<blobs::IoResult<void>> MetaDb::merge(Hash hash, EntryState state) {
  auto [tx, rx] = platform::async::oneshot<WriteReply>();
  auto op = await_write(tx_, MetaCommand::of(Update{hash, std::move(state), std::move(tx), platform::log::OwnedSpan::current()}), std::move(rx));
  co_return co_await std::move(op);
}

asio::awaitable<blobs::IoResult<void>> MetaDb::merge_nowait(Hash hash, EntryState state) {
  // With no reply channel, a failure while the update is applied is not reported to this caller;
  // only a failed send is.
  auto op = tx_.send(MetaCommand::of(Update{hash, std::move(state), std::nullopt, platform::log::OwnedSpan::current()}));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(other("send update"));
  co_return blobs::IoResult<void>();
}

asio::awaitable<blobs::IoResult<std::unique_ptr<ReadMetaTables>>> MetaDb::snapshot() {
  auto [tx, rx] = platform::async::oneshot<std::unique_ptr<ReadMetaTables>>();
  auto op = tx_.send(MetaCommand::of(Snapshot{std::move(tx), platform::log::OwnedSpan::current()}));
  auto sent = co_await std::move(op);
  if (!sent) co_return platform::error::unexpected(other("send snapshot"));
  auto wait = rx.recv();
  auto reply = co_await std::move(wait);
  // The reply type has no room for an error: when the actor cannot open the tables it sends
  // nothing, and the requester sees "receive snapshot".
  if (!reply) co_return platform::error::unexpected(other("receive snapshot"));
  co_return std::move(*reply);
}

asio::awaitable<std::optional<MetaCommand>> PeekableReceiver::recv() {
  // The slot's command was taken before anything still queued, so serving it first keeps the order
  // of arrival.
  if (slot_) {
    auto out = std::move(slot_);
    // Moving from an optional leaves it engaged; without the reset the slot would still count as
    // full and the next `push_back` would assert.
    slot_.reset();
    co_return out;
  }
  auto op = rx_.recv();
  co_return co_await std::move(op);
}

// The slot must be empty. That holds because callers return only a command they have just taken,
// and taking one empties the slot first.
void PeekableReceiver::push_back(MetaCommand command) {
  KESTRUNE_ASSERT(!slot_, "the lookahead slot holds one command");
  slot_.emplace(std::move(command));
}

asio::awaitable<std::optional<MetaCommand>> PeekableReceiver::recv_matching(bool (*wanted)(const MetaCommand&),
                                                                            platform::async::Deadline& deadline) {
  std::optional<MetaCommand> next;
  // A command in the slot is taken without a look at the deadline, so a batch serves the command
  // that started it even when its time is already up.
  if (slot_) {
    next = std::move(slot_);
    slot_.reset();
  } else if (auto ready = rx_.try_recv(); ready && !deadline.expired()) {
    next = std::move(*ready);  // only the command is ready: no wait to set up
  } else if (ready) {
    // Both are ready: either wins with equal odds; a command that loses goes back into the slot.
    if (coin_flip()) {
      push_back(std::move(*ready));
      co_return std::nullopt;
    }
    next = std::move(*ready);
  } else {
    // Nothing is queued, so wait for whichever comes first; the index follows the argument order,
    // 0 for the queue and 1 for the deadline.
    auto op = platform::async::select(platform::async::SelectOrder::Random, rx_, deadline);
    auto won = co_await std::move(op);
    if (won.index() == 1) co_return std::nullopt;
    next = std::move(std::get<0>(won));
  }
  // An empty result from the queue means that it has closed, which ends the batch just as the
  // deadline does.
  if (!next) co_return std::nullopt;
  if (!wanted(*next)) {
    push_back(std::move(*next));
    co_return std::nullopt;
  }
  co_return next;
}

void PeekableReceiver::drop() {
  slot_.reset();
  rx_ = platform::async::Receiver<MetaCommand>(nullptr);
}

platform::error::Result<std::unique_ptr<mosk::FileBackend>, ActorError> lock_meta_database_file(
    const std::filesystem::path& path) {
  KESTRUNE_DEBUG(kMetaActorTarget, "creating or opening meta database at " + path.string());
  auto fd = mosk::open_database_file(path.string());
  // The open failure is wrapped twice, as a storage error and then a database error, so that it
  // has the same kind as a failed lock.
  if (!fd) return platform::error::unexpected(ActorError::database(mosk::DatabaseError(mosk::StorageError::io(fd.error()))));
  auto backend = mosk::lock_database_file(*fd, false);
  if (!backend) return platform::error::unexpected(ActorError::database(std::move(backend.error())));
  return std::move(*backend);
}

platform::error::Result<MetaActor, ActorError> start_meta_actor(std::unique_ptr<MetaStore> db,
                                                                platform::async::Receiver<MetaCommand> rx,
                                                                std::shared_ptr<DeleteSet> ds,
                                                                MetaActorOptions options) {
  if (auto ok = create_tables(*db, *ds); !ok) {
    // No actor exists yet to close the database on its way out, so it is closed here.
    db->close();
    return platform::error::unexpected(std::move(ok.error()));
  }
  return MetaActor(std::move(db), std::move(rx), std::move(ds), std::move(options));
}

// The actor's loop, with access to its state.
class MetaActorLoop {
 public:
  explicit MetaActorLoop(MetaActor& a) : a_(a) {}

  asio::awaitable<Outcome> run() {
    std::uint64_t cycle = 0;
    Outcome result;
    // Filled by `top_level` and kept until the loop has ended, so that its reply can wait for the
    // close.
    std::optional<Shutdown> shutdown;
    for (;;) {
      ++cycle;
      auto op_recv = a_.cmds_.recv();
      auto command = co_await std::move(op_recv);
      if (!command) break;
      if (command->is_read()) {
        // The command has only chosen the kind of batch. It goes back so that the batch takes it
        // as its first, inside the transaction.
        a_.cmds_.push_back(std::move(*command));
        auto op = read_batch(Op{Op::Kind::Read, cycle});
        result = co_await std::move(op);
      } else if (command->is_write()) {
        a_.cmds_.push_back(std::move(*command));
        auto op = write_batch(Op{Op::Kind::Write, cycle});
        result = co_await std::move(op);
      } else {
        const platform::log::OwnedSpan span = command->span();
        platform::log::OwnedSpanScope in(span);
        result = top_level(Op{Op::Kind::TopLevel, cycle}, std::get<TopLevelCommand>(std::move(command->value)),
                           shutdown);
      }
      if (!result || shutdown) break;
    }
    // Stopping: close the database, answer a shutdown, drop what is still queued.
    a_.cmds_.close();
    KESTRUNE_DEBUG(kMetaActorTarget, "closing database");
    a_.db_->close();
    KESTRUNE_DEBUG(kMetaActorTarget, "database closed");
    // Sent after the close, which releases the file lock, so a requester that waits for this reply
    // can open the database again.
    if (shutdown) (void)std::move(shutdown->tx).send(std::monostate{});
    a_.cmds_.drop();
    co_return result;
  }

 private:
  // The tables of a new read transaction.
  platform::error::Result<std::unique_ptr<ReadMetaTables>, ActorError> open_read_tables() {
    // The local transaction handle ends with this function while the returned tables live on,
    // which lets a requester hold a snapshot beyond this cycle.
    auto txn = a_.db_->begin_read();
    if (!txn) return platform::error::unexpected(ActorError::transaction(std::move(txn.error())));
    auto tables = ReadMetaTables::open(*txn);
    if (!tables) return platform::error::unexpected(ActorError::table(std::move(tables.error())));
    return std::move(*tables);
  }

  asio::awaitable<Outcome> read_batch(Op op) {
    auto tables = open_read_tables();
    if (!tables) co_return platform::error::unexpected(std::move(tables.error()));
    auto deadline = platform::async::Deadline::after(*a_.options_.clock, a_.options_.limits.read_batch_time);
    const auto limit = at_least_one(a_.options_.limits.read_batch_commands);
    Outcome handled;
    // With a limit of 2 and three reads queued, two share this transaction and the third opens the
    // next cycle. A failed command also stops the loop, and its error is returned.
    for (std::uint64_t count = 0; count < limit && handled; ++count) {
      auto next_op = a_.cmds_.recv_matching(is_read, deadline);
      auto next = co_await std::move(next_op);
      if (!next) break;
      // The span is fetched before the command's value is moved out, and stays entered until the
      // end of this iteration.
      const platform::log::OwnedSpan span = next->span();
      platform::log::OwnedSpanScope in(span);
      handled = handle_read_command(**tables, std::get<ReadCommand>(std::move(next->value)), op, a_.protected_);
    }
    co_return handled;
  }

  asio::awaitable<Outcome> write_batch(Op op) {
    // Declared first and so destroyed last: on an early return the tables go, then the
    // transaction, and the delete marks after them.
    auto dtx = a_.ds_->begin_write();
    auto txn = a_.db_->begin_write();
    if (!txn) co_return platform::error::unexpected(ActorError::transaction(std::move(txn.error())));
    auto tables = MetaTables::open(**txn, dtx);
    if (!tables) co_return platform::error::unexpected(ActorError::table(std::move(tables.error())));
    auto deadline = platform::async::Deadline::after(*a_.options_.clock, a_.options_.limits.write_batch_time);
    const auto limit = at_least_one(a_.options_.limits.write_batch_commands);
    for (std::uint64_t count = 0; count < limit; ++count) {
      // For a queue of `Set`, `Get`, `Set`, `SyncDb`, the first three share this transaction;
      // `SyncDb` is refused, returns to the slot and is answered in the next cycle, after the
      // commit.
      auto next_op = a_.cmds_.recv_matching(is_read_or_write, deadline);
      auto next = co_await std::move(next_op);
      if (!next) break;
      const platform::log::OwnedSpan span = next->span();
      platform::log::OwnedSpanScope in(span);
      Outcome handled;
      if (next->is_read()) {
        // Reads go through the write transaction's tables, so they see the changes made earlier in
        // this batch although nothing is committed yet.
        handled = handle_read_command(**tables, std::get<ReadCommand>(std::move(next->value)), op, a_.protected_);
      } else {
        handled = apply_write_command(op, std::get<WriteCommand>(std::move(next->value)), a_.protected_, **tables,
                                      a_.options_.wall_clock);
      }
      // The tables and the transaction go uncommitted; `dtx` clears the marked files.
      if (!handled) co_return handled;
    }
    (*tables)->close();
    tables->reset();
    if ((*txn)->failed()) {
      // A change failed part-way somewhere: never commit a tree that may be half modified.
      co_return platform::error::unexpected(ActorError::commit(
          platform::error::Error("a change of this write transaction failed; it is not committed")));
    }
    if (auto ok = a_.db_->commit(std::move(*txn)); !ok) {
      co_return platform::error::unexpected(ActorError::commit(std::move(ok.error())));
    }
    // Files are deleted only once the commit has succeeded; any earlier, a failed commit would
    // leave stored entries that name files already gone.
    std::move(dtx).commit();
    co_return Outcome();
  }

  Outcome top_level(Op op, TopLevelCommand command, std::optional<Shutdown>& shutdown) {
    platform::log::Span span("tx", {{"op", op.text()}});
    return std::visit(
        [&](auto& c) -> Outcome {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, SyncDb>) {
            KESTRUNE_TRACE(kMetaActorTarget, "SyncDb");
            (void)std::move(c.tx).send(blobs::IoResult<void>());
          } else if constexpr (std::is_same_v<C, Snapshot>) {
            KESTRUNE_TRACE(kMetaActorTarget, "Snapshot");
            auto tables = open_read_tables();
            // Returning here drops the snapshot's sender unanswered, and the error makes `run`
            // stop the actor.
            if (!tables) return platform::error::unexpected(std::move(tables.error()));
            (void)std::move(c.tx).send(std::move(*tables));
          } else {
            KESTRUNE_TRACE(kMetaActorTarget, "Shutdown");
            // Nothing is closed or answered at this point: `run` sees the filled optional, leaves
            // its loop and does both there.
            shutdown.emplace(std::move(c));
          }
          return Outcome();
        },
        command);
  }

  MetaActor& a_;
};

// The actor is taken by value so that it lives in this coroutine's frame as long as the loop,
// which holds only a reference to it.
asio::awaitable<platform::error::Result<void, ActorError>> meta_actor_handle(MetaActor actor) {
  MetaActorLoop loop(actor);
  auto op = loop.run();
  co_return co_await std::move(op);
}

}  // namespace corvane_blobs::store::fs::meta

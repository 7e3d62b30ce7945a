/*
 * Runs the work on blobs as one task per hash and keeps the table of senders that leads to those
 * tasks. `route_to_entity` finds or creates the entry of a hash and queues the operation in its
 * inbox; `EntityActor::run` takes it out and runs it as a member of the actor's task set. An actor
 * left without work returns its parts in two messages, on which `apply` marks the entry as held
 * and then pools the actor or starts it again. Table and pool have no lock, so calls on the
 * manager must not overlap across threads.
 */
#include "corvane_blobs/store/fs/entity_manager.h"

#include <random>
#include <string>

#include "corvane_blobs/store/fs/blob_state.h"
#include "platform/async/select.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace async = platform::async;

const char* entity_access_name(EntityAccess::Kind kind) noexcept {
  switch (kind) {
    case EntityAccess::Kind::Ready:
      return "Ready";
    case EntityAccess::Kind::Busy:
      return "Busy";
    case EntityAccess::Kind::Dead:
      return "Dead";
  }
  // Reached only for a value outside the enumerators, since the switch covers all three.
  return "Dead";
}

namespace {

// What the run loop does after an event: go on, or leave for one of three endings. `Soft` lets the
// members finish, while `Drop` and `Failed` cancel them; `Failed` ends without the stop hook.
enum class Next { Continue, Soft, Drop, Failed };

// An empty outcome (no member left to join) and a cancelled member do not count as failures; any
// other error does.
bool failed(const std::optional<async::TaskSet<void>::Outcome>& outcome) {
  return outcome && !outcome->has_value() && !outcome->error().is_cancelled();
}

// Dereferences the handle, so it has to run while `state` still owns it; the idle stop therefore
// calls it before moving `state` into its message.
void stop_hook(const EntityRecord& state, EntityStopCause cause) {
  entity_stop_hook(state.id, *state.handle, state.store->storage(state.id), cause);
}

}  // namespace

// Takes the actor by value so that the coroutine frame owns inbox, manager sender and record for
// the whole run; `state` and `tasks` are references into that frame.
asio::awaitable<void> EntityActor::run(EntityActor actor) {
  const async::Executor executor = co_await asio::this_coro::executor;
  EntityRecord& state = actor.state_;
  auto& tasks = state.tasks;

  // One inbox event: a `Run` starts its operation on this actor's executor.
  auto take = [&](std::optional<EntityCommand> command) -> Next {
    if (!command) return Next::Drop;
    if (std::holds_alternative<EntityCommand::Stop>(command->value)) return Next::Soft;
    auto& run = std::get<EntityCommand::Run>(command->value);
    // The context copies both shared pointers, so an operation keeps the store and the handle
    // alive by itself.
    auto future = std::move(run.operation)(EntityAccess::ready(EntityContext{state.id, state.store, state.handle}));
    tasks.spawn_on(executor, std::move(future));
    return Next::Continue;
  };
  // A member that ended abnormally ends the whole actor (its failure is rethrown into the actor's task
  // below, once the other members are cancelled and have unwound).
  std::optional<async::JoinError> failure;

  Next next = Next::Continue;
  while (next == Next::Continue) {
    // With no member running there is nothing to join, so the actor waits on the inbox alone.
    if (tasks.empty()) {
      auto recv = actor.inbox_.recv();
      auto command = co_await std::move(recv);
      next = take(std::move(command));
    } else {
      auto wait = async::select(async::SelectOrder::Random, actor.inbox_, tasks);
      auto event = co_await std::move(wait);
      // The index follows the argument order of the select: 0 is the inbox, 1 a finished member. A
      // member that ended normally or was cancelled leaves `next` as it is and control goes on to
      // the idle check.
      if (event.index() == 0) {
        next = take(std::move(std::get<0>(event)));
      } else if (failed(std::get<1>(event))) {
        failure.emplace(std::get<1>(event)->error());
        next = Next::Failed;
      }
    }
    // Idle needs all three conditions. If the last operation ends while one command is queued,
    // `len()` is 1 and the loop goes round to take it instead of stopping.
    if (next != Next::Continue || !tasks.empty() || actor.inbox_.len() != 0) continue;

    // Idle stop: hand the inbox back (commands routed from now on wait in it), persist, hand the rest.
    // (Messages are built before the co_await: braced temporaries inside one are destroyed twice by
    // the compiler.)
    KESTRUNE_ASSERT(tasks.empty(), "Tasks must be empty before recycling");
    // A copy, because both messages carry the id and the second one moves `state` away as a whole.
    const Hash id = state.id;
    // This message has to go first: `apply` accepts a `ShutdownComplete` only for an entry whose
    // inbox it already holds.
    ManagerMessage handed_inbox{ManagerMessage::Shutdown{id, std::move(actor.inbox_)}};
    auto hand_inbox = actor.main_.send(std::move(handed_inbox));
    (void)co_await std::move(hand_inbox);
    stop_hook(state, EntityStopCause::Idle);
    ManagerMessage handed_state{ManagerMessage::ShutdownComplete{id, std::move(state)}};
    auto hand_state = actor.main_.send(std::move(handed_state));
    (void)co_await std::move(hand_state);
    // Inbox and record have been moved out, so this path must not reach the shared ending below.
    co_return;
  }

  if (next == Next::Soft) {
    // The inbox is not read here, so commands behind `Stop` stay unrun. One failing member turns
    // the soft stop into `Failed`: the hook is skipped and the remaining members are cancelled.
    for (;;) {
      auto join = tasks.join_next();
      auto outcome = co_await std::move(join);
      if (!outcome) break;
      if (failed(outcome)) {
        failure.emplace(outcome->error());
        next = Next::Failed;
        break;
      }
    }
    if (next == Next::Soft) {
      stop_hook(state, EntityStopCause::Soft);
      co_return;
    }
  }
  if (next == Next::Drop) {
    // Drop stop: the hook first, then the running operations go without completing.
    stop_hook(state, EntityStopCause::Drop);
  }
  // Each running operation is cancelled at its current wait; the actor ends once all have unwound, so
  // none goes on after it.
  tasks.abort();
  // Outcomes are discarded: only the failure recorded before the abort is rethrown, and after a
  // drop stop there is none.
  for (;;) {
    auto join = tasks.join_next();
    auto outcome = co_await std::move(join);
    if (!outcome) break;
  }
  if (failure) failure->resume();
}

// Folds the first eight bytes of the hash into the seed, lowest byte first, and mixes the result.
// Hashes that share these bytes collide here and are told apart by the map's key comparison.
std::size_t EntityManager::SeededHasher::operator()(const Hash& h) const noexcept {
  std::uint64_t x = seed;
  const auto& b = h.as_bytes();
  // Bytes 1, 2 and then six zeros xor 0x0201 into the seed. The cast comes before the shift
  // because a byte promoted to `int` could not be shifted by up to 56 bits.
  for (std::size_t i = 0; i < 8; ++i) x ^= static_cast<std::uint64_t>(b[i]) << (8 * i);
  // splitmix64 finaliser
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

namespace {
std::uint64_t random_seed() {
  std::random_device device;
  // One draw is widened and shifted into the upper half, a second fills the lower half.
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}
}  // namespace

// Both channel ends come out of one call but belong in two members, so the channel is made here
// and passed on as a pair.
EntityManager::EntityManager(std::shared_ptr<StoreContext> store, EntityManagerLimits limits)
    : EntityManager(std::move(store), limits, async::channel<ManagerMessage>(limits.manager_inbox)) {}

EntityManager::EntityManager(std::shared_ptr<StoreContext> store, EntityManagerLimits limits,
                             std::pair<async::Sender<ManagerMessage>, async::Receiver<ManagerMessage>> inbox)
    : store_(std::move(store)),
      limits_(limits),
      live_(0, SeededHasher{random_seed()}),
      main_tx_(std::move(inbox.first)),
      main_rx_(std::move(inbox.second)) {
  // `apply` pools an actor only below `pool_room`, so this one reservation is enough for the
  // pool's whole life.
  pool_.reserve(limits_.pool_room);
}

// Pooled actors have no entry, so the hash they last served gives an empty result like an unknown
// one.
std::optional<EntityManager::EntryState> EntityManager::entry_state(const Hash& id) const {
  auto it = live_.find(id);
  if (it == live_.end()) return std::nullopt;
  return it->second.held ? EntryState::ShuttingDown : EntryState::Running;
}

// Returns a run task only when the hash had no entry. The command is queued before that task first
// runs, so the actor finds it at its first receive. While an actor shuts down its entry remains,
// and the command lands in the inbox the manager holds or is about to get.
asio::awaitable<EntityRunTask> EntityManager::route_to_entity(Hash id, EntityOperation operation) {
  EntityRunTask task;
  auto it = live_.find(id);
  if (it == live_.end()) {
    std::optional<async::Sender<EntityCommand>> tx;
    std::optional<EntityActor> actor;
    if (!pool_.empty()) {
      Pooled pooled = std::move(pool_.back());
      pool_.pop_back();
      // The pooled record still names the hash it served last, so it is set up anew before the
      // actor runs.
      pooled.actor.state_.id = id;
      pooled.actor.state_.store = store_;
      pooled.actor.state_.handle->install(trellane_file::Initial{});
      tx.emplace(std::move(pooled.tx));
      actor.emplace(std::move(pooled.actor));
    } else {
      auto [inbox_tx, inbox_rx] = async::channel<EntityCommand>(limits_.entity_inbox);
      tx.emplace(std::move(inbox_tx));
      actor.emplace(std::move(inbox_rx), main_tx_,
                    EntityRecord{id, store_, std::make_shared<trellane_file::BlobFileHandle>(), {}});
    }
    it = live_.emplace(id, Entry{std::move(*tx), std::nullopt}).first;
    task.emplace(EntityActor::run(std::move(*actor)));
  }

  auto queued = it->second.tx.try_send(EntityCommand{EntityCommand::Run{std::move(operation), id}});
  if (queued) co_return task;
  // A refused command comes back inside the error, so its operation can still be called to answer
  // the requester.
  auto& refused = std::get<EntityCommand::Run>(queued.error().value.value);
  if (queued.error().kind == async::TrySendErrorKind::Full) {
    KESTRUNE_WARN(kEntityManagerTarget,
                  "Entity actor inbox is full, cannot send command to entity actor " + id.debug() + ".");
    auto answer = std::move(refused.operation)(EntityAccess::busy());
    co_await std::move(answer);
  } else {
    KESTRUNE_ERROR(kEntityManagerTarget,
                   "Entity actor inbox is closed, cannot send command to entity actor " + id.debug() + ".");
    // The entry stays in the table, so later operations for this hash take this branch too.
    auto answer = std::move(refused.operation)(EntityAccess::dead());
    co_await std::move(answer);
  }
  co_return task;
}

asio::awaitable<EntityRunTask> EntityManager::handle_next_message() {
  auto recv = main_rx_.recv();
  auto message = co_await std::move(recv);
  if (!message) co_return std::nullopt;
  co_return apply(std::move(*message), false);
}

EntityRunTask EntityManager::apply(ManagerMessage message) { return apply(std::move(message), false); }

EntityRunTask EntityManager::apply(ManagerMessage message, bool stopping) {
  if (auto* shutdown = std::get_if<ManagerMessage::Shutdown>(&message.value)) {
    const Hash& id = shutdown->id;
    auto it = live_.find(id);
    if (it == live_.end()) {
      KESTRUNE_ERROR(kEntityManagerTarget, "Received shutdown command for unknown entity actor " + id.debug());
    } else if (it->second.held) {
      KESTRUNE_ERROR(kEntityManagerTarget,
                     "Received shutdown command for entity actor " + id.debug() + " that is already shutting down");
      // Destroys the held inbox and the sender too, so the next operation for this hash starts
      // with another actor.
      live_.erase(it);
    } else {
      // The sender stays in the entry, so operations routed from now on wait in this inbox.
      it->second.held.emplace(std::move(shutdown->inbox));
    }
    return std::nullopt;
  }

  auto& complete = std::get<ManagerMessage::ShutdownComplete>(message.value);
  const Hash id = complete.id;
  auto it = live_.find(id);
  if (it == live_.end()) {
    KESTRUNE_ERROR(kEntityManagerTarget,
                   "Received shutdown complete command for unknown entity actor " + id.debug());
    return std::nullopt;
  }
  if (!it->second.held) {
    KESTRUNE_ERROR(kEntityManagerTarget,
                   "Received shutdown complete command for entity actor " + id.debug() + " that is not shutting down");
    live_.erase(it);
    return std::nullopt;
  }
  // Moved out before the erase because sender and inbox are both needed afterwards.
  Entry entry = std::move(it->second);
  live_.erase(it);
  EntityActor actor(std::move(*entry.held), main_tx_, std::move(complete.state));
  actor.state_.handle->install(trellane_file::Initial{});
  // While the store stops, commands that waited in the handed-back inbox never run.
  if (stopping) return std::nullopt;
  // A command routed between the two messages makes `len()` 1: the entry goes back without `held`
  // and a new run task reads the same inbox. Pooling the actor instead would strand that command.
  if (actor.inbox_.len() != 0) {
    live_.emplace(id, Entry{std::move(entry.tx), std::nullopt});
    return EntityActor::run(std::move(actor));
  }
  KESTRUNE_ASSERT(actor.state_.tasks.empty(), "Tasks must be empty before recycling");
  // With a full pool, actor and sender are destroyed on return.
  if (pool_.size() < limits_.pool_room) pool_.push_back(Pooled{std::move(entry.tx), std::move(actor)});
  return std::nullopt;
}

asio::awaitable<void> EntityManager::stop_all(EntityManager manager) {
  // Messages already queued first: an actor that handed its inbox back is shutting down, not running.
  while (auto message = manager.main_rx_.try_recv()) manager.apply(std::move(*message), true);

  // The ids are collected first because `apply` in the loop below may erase entries, which must
  // not happen while iterating over the table.
  std::vector<Hash> running;
  for (const auto& kv : manager.live_) {
    if (!kv.second.held) running.push_back(kv.first);
  }
  for (const Hash& id : running) {
    for (;;) {
      // Looked up again each round, since `apply` may have erased the entry an earlier iterator
      // pointed to.
      auto it = manager.live_.find(id);
      if (it == manager.live_.end() || it->second.held) break;  // handed its inbox back meanwhile
      auto sent = it->second.tx.try_send(EntityCommand{EntityCommand::Stop{}});
      if (sent || sent.error().kind == async::TrySendErrorKind::Closed) break;
      // Full: wait for room while the manager inbox is still served, so that a `Shutdown` of this
      // actor (whose inbox nobody reads any more) ends the wait.
      std::vector<platform::async::detail::SelectSource*> sources;
      sources.push_back(&it->second.tx.room_source());
      sources.push_back(&manager.main_rx_.select_source());
      auto wait = async::select_index(std::move(sources), 0, 0);
      auto ready = co_await std::move(wait);
      if (ready == std::optional<std::size_t>(1)) {
        // With `stopping` set, `apply` returns no run task, so its result can be ignored.
        if (auto message = manager.main_rx_.try_recv()) manager.apply(std::move(*message), true);
      }
    }
  }
  for (auto& kv : manager.live_) {
    if (kv.second.held) (void)kv.second.tx.try_send(EntityCommand{EntityCommand::Stop{}});
  }
  co_return;  // the manager is dropped with this frame
}

}  // namespace corvane_blobs::store::fs

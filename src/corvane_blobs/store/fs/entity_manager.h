#pragma once
// Entity actors and their manager: all work of the store on one blob runs in that blob's actor, one
// task per hash that has work, holding the hash's `BlobFileHandle` while it runs.
//
// The manager is a plain state object of the store's main loop, driven from that loop only:
// `route_to_entity` queues an operation for the actor of its hash (starting one, from the pool or new,
// when the hash has none), `handle_next_message` (or `apply` of a message the loop took from
// `messages()` itself) takes part in the handshake by which an idle actor hands itself back, and
// `stop_all` stops every actor when the store shuts down. A run task that either returns must be
// spawned into the loop's task set at once: until it runs nobody reads the new actor's inbox.
//
// An actor's life (its run loop is `EntityActor::run`):
//   - `Run` commands start operations, which run as members of the actor's task set on the actor's own
//     executor: they interleave at their waits and never run on two threads at once.
//   - Idle stop: no operation running and the inbox empty. The actor sends `Shutdown` {its inbox} to
//     the manager (commands routed meanwhile wait in that inbox), runs its stop hook with `Idle` and
//     sends `ShutdownComplete` {its state}. The manager then pools it with its handle reset to
//     `Initial`, or, when commands came in meanwhile, starts it again on the same inbox.
//   - Soft stop (`Stop`): running operations finish, nothing queued behind `Stop` runs, hook `Soft`.
//   - Drop stop (the inbox ended, i.e. the manager went without `stop_all`): hook `Drop`, then every
//     running operation is aborted at its current wait; it sends nothing more and its channels close
//     as its frame unwinds.
//   - An operation that ends abnormally (a panic or an escaped exception) ends the whole actor task
//     with that failure; its inbox closes with it and later commands for the hash are told `Dead`.
//
// Routing never waits for room: a full inbox (32 commands) is `Busy` at once, a closed one `Dead`; the
// operation answers its requester itself in each case, and the manager awaits that answer.
//
// Executor: the manager is driven by the main loop on its worker, and the run tasks it returns are
// spawned there (Placement::here), which is the executor an actor's operations run on. Cancellation:
// only the drop stop aborts an actor's operations; nothing else cancels them once started.
//
// Log target of the manager: "corvane_blobs::store::fs::util::entity_manager::main_actor". It is the
// one users' log filters name, kept although it differs from the folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_blobs/store/fs/entity_stop_cause.h"
#include "corvane_blobs/store/fs/store_context.h"
#include "corvane_blobs/store/fs/trellane_file/blob_file_handle.h"
#include "platform/async/channel.h"
#include "platform/async/executor.h"
#include "platform/async/task_set.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

inline constexpr const char* kEntityManagerTarget = "corvane_blobs::store::fs::util::entity_manager::main_actor";

// What a running operation gets of its entity; it keeps it until it completes.
struct EntityContext {
  Hash hash;
  std::shared_ptr<StoreContext> store;
  std::shared_ptr<trellane_file::BlobFileHandle> handle;

  trellane_file::StorageContext storage() const { return store->storage(hash); }
};

// The argument of an operation: `Ready` with the entity's context when the actor runs it; `Busy` or
// `Dead` when the manager could not queue it (inbox full, inbox closed).
class EntityAccess {
 public:
  enum class Kind : std::uint8_t { Ready = 0, Busy = 1, Dead = 2 };

  static EntityAccess ready(EntityContext context) { return EntityAccess(Kind::Ready, std::move(context)); }
  static EntityAccess busy() { return EntityAccess(Kind::Busy, std::nullopt); }
  static EntityAccess dead() { return EntityAccess(Kind::Dead, std::nullopt); }

  Kind kind() const noexcept { return kind_; }
  bool is_ready() const noexcept { return kind_ == Kind::Ready; }
  // Precondition: is_ready().
  EntityContext& context() { return *context_; }

 private:
  EntityAccess(Kind kind, std::optional<EntityContext> context) : kind_(kind), context_(std::move(context)) {}
  Kind kind_;
  std::optional<EntityContext> context_;
};

// "Ready", "Busy", "Dead".
const char* entity_access_name(EntityAccess::Kind kind) noexcept;

// A one-shot operation for one entity: called once with its access, it gives the future that does the
// work (and answers its requester itself). Building the future does nothing else; the callable's
// captures must be moved into it (the callable is gone once the future is built).
class EntityOperation {
 public:
  EntityOperation() = default;
  template <class F>
  explicit EntityOperation(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  // Consumes the operation. Precondition: not empty.
  asio::awaitable<void> operator()(EntityAccess access) && {
    auto impl = std::move(impl_);
    return impl->call(std::move(access));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual asio::awaitable<void> call(EntityAccess access) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    asio::awaitable<void> call(EntityAccess access) override { return std::move(f)(std::move(access)); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// One entry of an entity's inbox.
struct EntityCommand {
  struct Run {
    EntityOperation operation;
    Hash id;  // the hash it was routed for (the actor does not look at it)
  };
  struct Stop {};
  std::variant<Run, Stop> value;
};

// What an idle actor hands back to the manager once its stop hook ran: all its parts but the inbox
// (given away before) and its manager sender.
struct EntityRecord {
  Hash id;
  std::shared_ptr<StoreContext> store;
  std::shared_ptr<trellane_file::BlobFileHandle> handle;
  platform::async::TaskSet<void> tasks;  // empty
};

// The items of the manager inbox, sent by the actors.
struct ManagerMessage {
  struct Shutdown {
    Hash id;
    platform::async::Receiver<EntityCommand> inbox;
  };
  struct ShutdownComplete {
    Hash id;
    EntityRecord state;
  };
  std::variant<Shutdown, ShutdownComplete> value;
};

class EntityActor {
 public:
  EntityActor(platform::async::Receiver<EntityCommand> inbox, platform::async::Sender<ManagerMessage> main,
              EntityRecord state)
      : inbox_(std::move(inbox)), main_(std::move(main)), state_(std::move(state)) {}
  EntityActor(EntityActor&&) noexcept = default;
  EntityActor& operator=(EntityActor&&) noexcept = default;

  // The actor's task: runs its commands until one of its three stops (see the top of this file).
  static asio::awaitable<void> run(EntityActor actor);

 private:
  friend class EntityManager;
  platform::async::Receiver<EntityCommand> inbox_;
  platform::async::Sender<ManagerMessage> main_;
  EntityRecord state_;
};

struct EntityManagerLimits {
  std::size_t pool_room = 1024;     // idle actors kept for reuse at most
  std::size_t entity_inbox = 32;    // capacity of each actor's inbox
  std::size_t manager_inbox = 32;   // capacity of the manager inbox
};

// The optional run task of a route or of an applied message.
using EntityRunTask = std::optional<asio::awaitable<void>>;

class EntityManager {
 public:
  explicit EntityManager(std::shared_ptr<StoreContext> store, EntityManagerLimits limits = {});
  EntityManager(EntityManager&&) noexcept = default;
  EntityManager& operator=(EntityManager&&) noexcept = default;

  // Queues `operation` for the entity of `id` without waiting for room. Full inbox: WARN and the
  // operation runs with `Busy`; closed inbox: ERROR and `Dead`; either is awaited to its end here.
  asio::awaitable<EntityRunTask> route_to_entity(Hash id, EntityOperation operation);

  // Waits for the next manager message and applies it.
  asio::awaitable<EntityRunTask> handle_next_message();
  // The manager inbox, for the main loop's select; what it takes goes to `apply`.
  platform::async::Receiver<ManagerMessage>& messages() { return main_rx_; }
  EntityRunTask apply(ManagerMessage message);

  // Store shutdown: applies the messages already queued, sends `Stop` to every running actor (waiting
  // for room while still applying manager messages, so an actor that meanwhile handed its inbox back
  // ends the wait), gives a shutting-down actor `Stop` only if its inbox has room at once, then drops
  // everything: queued commands of shutting-down actors never run, pooled actors are freed.
  static asio::awaitable<void> stop_all(EntityManager manager);

  // For tests and diagnostics.
  enum class EntryState { Running, ShuttingDown };
  std::optional<EntryState> entry_state(const Hash& id) const;
  std::size_t live_count() const noexcept { return live_.size(); }
  std::size_t pool_size() const noexcept { return pool_.size(); }

 private:
  struct Entry {
    platform::async::Sender<EntityCommand> tx;
    // Present while shutting down: the actor gave its inbox to the manager.
    std::optional<platform::async::Receiver<EntityCommand>> held;
  };
  struct SeededHasher {
    std::uint64_t seed;
    std::size_t operator()(const Hash& h) const noexcept;
  };
  struct Pooled {
    platform::async::Sender<EntityCommand> tx;
    EntityActor actor;
  };

  EntityManager(std::shared_ptr<StoreContext> store, EntityManagerLimits limits,
                std::pair<platform::async::Sender<ManagerMessage>, platform::async::Receiver<ManagerMessage>> inbox);
  EntityRunTask apply(ManagerMessage message, bool stopping);

  std::shared_ptr<StoreContext> store_;
  EntityManagerLimits limits_;
  std::unordered_map<Hash, Entry, SeededHasher> live_;
  std::vector<Pooled> pool_;
  platform::async::Sender<ManagerMessage> main_tx_;
  platform::async::Receiver<ManagerMessage> main_rx_;
};

}  // namespace corvane_blobs::store::fs

/*
 * Brings up the store's runtime, channels, database and main loop. `start_fs_store` builds the
 * runtime and the owner, then runs `load_fs_store` on one chosen worker, which prepares the
 * directories, opens the database, starts the metadata actor and returns the state. That state
 * moves into the main loop on the same worker. The owner exists before the load begins, so a
 * failed start can be closed through it before the error reaches the caller.
 */
#include "corvane_blobs/store/fs/fs_store.h"

#include <system_error>
#include <utility>

#include "corvane_blobs/store/fs/entity_manager_loop.h"
#include "corvane_blobs/store/fs/meta/meta_database.h"
#include "corvane_blobs/store/gc/gc.h"
#include "platform/async/join_handle.h"
#include "platform/async/spawn_blocking.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {

using platform::error::IoError;
constexpr const char* kFsStoreTarget = "corvane_blobs::store::fs";
constexpr std::size_t kInternalCapacity = 100;

// A directory that already exists counts as success, so starting on an existing root passes
// through here unchanged. The error-code overload keeps file system failures out of the exception
// path and puts the path into the message.
platform::error::Result<void, IoError> create_dir_all(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return platform::error::unexpected(IoError::from_errno(ec.value(), "creating " + path.string()));
  return {};
}

// The delete set is given a reference to the registry, so `open_files` must be declared first:
// members are built in declaration order and destroyed in reverse. The object must also stay at
// one address for as long as either part is used.
struct DeletionState {
  DeletionState(PathOptions paths, FileSystem& fs) : deletions(std::move(paths), fs, open_files) {}
  OpenFileRegistry open_files;
  DeleteSet deletions;
};

}  // namespace

// Every error return comes before the metadata actor is spawned, so a failed load leaves no
// detached task behind. The parameters are taken by value because the coroutine runs on after the
// caller's expression has ended.
asio::awaitable<platform::error::Result<StoreActorState, IoError>> load_fs_store(
    std::filesystem::path db_path, StoreRuntime runtime, platform::async::Receiver<api::StoreMessage> requests,
    platform::async::Receiver<StoreInternalCommand> internal_rx,
    platform::async::Sender<StoreInternalCommand> internal_tx, StoreOptions options, FsStoreHooks hooks) {
  KESTRUNE_TRACE(kFsStoreTarget, "creating data directory: " + options.path.data_path.string());
  if (auto ok = create_dir_all(options.path.data_path); !ok) co_return platform::error::unexpected(std::move(ok.error()));
  KESTRUNE_TRACE(kFsStoreTarget, "creating temp directory: " + options.path.temp_path.string());
  if (auto ok = create_dir_all(options.path.temp_path); !ok) co_return platform::error::unexpected(std::move(ok.error()));
  const auto db_dir = db_path.parent_path();
  KESTRUNE_TRACE(kFsStoreTarget, "creating parent directory for db file" + db_dir.string());
  if (auto ok = create_dir_all(db_dir); !ok) co_return platform::error::unexpected(std::move(ok.error()));

  // The sending side goes into the store context and the receiving side into the actor, so the two
  // are joined before either exists.
  auto [db, meta_rx] = meta::meta_channel();
  FileSystem& fs = real_file_system();
  // One allocation for the registry and the delete set that refers to it, so whichever of the context
  // and the metadata actor goes last keeps both.
  auto held = std::make_shared<DeletionState>(options.path, fs);
  // Both pointers share the reference count of `held` but point at one member each. Either of them
  // keeps the whole `DeletionState` alive, so `held` itself may end with this coroutine.
  std::shared_ptr<OpenFileRegistry> open_files(held, &held->open_files);
  std::shared_ptr<DeleteSet> deletions(held, &held->deletions);
  // The batch limits are copied here because `options` is moved into the context further down.
  meta::MetaActorOptions meta_options;
  meta_options.limits = options.batch;
  // Opened right here, on this worker thread: nothing else runs on the store yet.
  bool repair_reported = false;
  // Repair progress may be reported repeatedly, and the flag lets only the first report reach the
  // hook. The callback refers to locals of this coroutine, so it must not be called once the
  // coroutine has ended.
  const mosk::RepairCallback repair = [&](mosk::RepairProgress&) {
    if (repair_reported || !hooks.repair_began) return;
    repair_reported = true;
    hooks.repair_began();
  };
  // `deletions` is passed as a copy: the actor gets its own share, and the context's protecting
  // wrapper takes this one afterwards.
  auto actor = meta::open_meta_database(db_path, std::move(meta_rx), deletions, std::move(meta_options), repair);
  if (!actor) co_return platform::error::unexpected(meta::actor_error_to_io(std::move(actor.error())));

  // The main loop's state, the entity manager and the hook tasks share this one context. It takes
  // over the internal sender, so whoever holds the context can reach the internal command channel.
  auto context = std::make_shared<StoreContext>(StoreContext{std::move(options), db,
                                                              std::make_shared<DeleteSetProtect>(std::move(deletions)),
                                                              &fs, std::move(open_files), std::move(internal_tx)});
  // Detached: nothing waits for the actor; it ends on `ShutdownRequest` or when its channel ends.
  (void)platform::async::spawn(meta::meta_actor_handle(std::move(*actor)));

  StoreActorState state{context,
                        std::move(requests),
                        std::move(internal_rx),
                        platform::async::TaskSet<void>(),
                        EntityManager(context, EntityManagerLimits{}),
                        TempTagRegistry(),
                        {},
                        std::optional<StoreRuntime>(std::move(runtime))};
  // The function objects end with `hooks` when the start-up is over, so a task has to keep what it
  // needs in its own coroutine and not in a lambda's captures.
  for (auto& task : hooks.tasks) state.tasks.spawn(task(context));
  co_return std::move(state);
}

// Not a coroutine itself: it returns the other overload's awaitable. That overload takes its
// arguments by value, so nothing refers back to this call's `root`.
asio::awaitable<platform::error::Result<FsStore, IoError>> start_fs_store(std::filesystem::path root,
                                                                         FsStoreHooks hooks) {
  return start_fs_store(root, StoreOptions::new_(root), std::move(hooks));
}

asio::awaitable<platform::error::Result<FsStore, IoError>> start_fs_store(std::filesystem::path root,
                                                                         StoreOptions options, FsStoreHooks hooks) {
  const auto db_path = root / "blobs.db";
  // Copied out before `options` moves into the load, since the collector starts only after the
  // load has succeeded.
  const std::optional<GcConfig> gc = options.gc;
  platform::async::Runtime::Options rt_options;
  rt_options.thread_name = next_store_thread_name;
  rt_options.timers_apart = true;  // files only, no sockets
  auto built = platform::async::Runtime::create(rt_options);
  if (!built) co_return platform::error::unexpected(IoError(platform::error::IoKind::Other, built.error().message()));
  // Shared between the owner and the `StoreRuntime` that travels with the store's state, so both
  // refer to the same runtime.
  auto handoff = std::make_shared<detail::RuntimeHandoff>(std::move(*built));
  auto [client, requests] = api::StoreClient::local();
  auto [internal_tx, internal_rx] = platform::async::channel<StoreInternalCommand>(kInternalCapacity);
  StoreOwner owner(client, handoff);

  // The metadata actor (started by the load) and the main loop share one worker: nearly every request
  // goes from one to the other.
  const platform::async::Placement home = handoff->runtime().resolve(platform::async::Placement::spread());
  auto load = platform::async::spawn(
      handoff->runtime(),
      load_fs_store(db_path, StoreRuntime(handoff), std::move(requests), std::move(internal_rx),
                    std::move(internal_tx), std::move(options), std::move(hooks)),
      home);
  auto op = load.join();
  auto loaded = co_await std::move(op);
  std::optional<IoError> failure;
  // There are two layers of failure. The outer one means that the start-up task itself gave no
  // result, and it is wrapped with a prefix. The inner one is an error the load returned, such as
  // a directory that could not be created, and it passes through unchanged.
  if (!loaded) {
    failure.emplace(platform::error::IoKind::Other, "store start-up failed: " + loaded.error().message());
  } else if (!*loaded) {
    failure.emplace(std::move(loaded->error()));
  }
  if (failure) {
    // The start-up released what it made, its runtime holder included; the owner shuts the runtime
    // down from this side once that has happened.
    auto close = owner.close(std::chrono::milliseconds(std::chrono::hours(1)));
    (void)co_await std::move(close);
    co_return platform::error::unexpected(std::move(*failure));
  }
  (void)platform::async::spawn(handoff->runtime(), entity_manager_loop(std::move(**loaded)), home);
  // Spawned after the main loop that serves its requests, and without the `home` placement those
  // two tasks share.
  if (gc) (void)platform::async::spawn(handoff->runtime(), gc::gc_loop(owner.weak_client(), *gc));
  co_return FsStore{std::move(client), std::move(owner)};
}

}  // namespace corvane_blobs::store::fs

#pragma once
// Bringing a file-system blob store up on a root directory.
//
// The store's roles and where each lives (what it can be asked: store/requests/requests.h):
//   start-up            fs_store.h (here): the runtime, the channels, `load_fs_store`
//   runtime and owner   store_runtime.h (the store's own threads), store_owner.h (its shutdown)
//   main loop           entity_manager_loop.h: the one task that owns `StoreActorState`
//                       (store_actor_state.h) and takes requests and internal commands in turn
//   dispatch            store_main_actor.h: where each request is served (a visit, no default)
//   metadata actor      meta/meta_actor.h: the database ("blobs.db"); its commands in
//                       meta/meta_command.h, its reads and writes in meta/read_commands.cpp and
//                       meta/write_commands.cpp
//   entity manager      entity_manager.h: one entity actor per blob in use, idle ones pooled
//   entity actors       entity_commands.h: the per-blob operations as rows of one table, over the
//                       blob's state (blob_state.h) and files (trellane_file/)
//   tasks               import/import_tasks.h (bytes, byte stream, path), batch_scope_task.h,
//                       finish_import.h (the finishing step, an internal command)
//   files on disk       options.h (names), file_system.h, delete_set.h, open_file_registry.h
//   garbage collection  store/gc/gc.h, set up through `StoreOptions::gc`
//
// `start_fs_store` (root) builds the store's own runtime (one worker per core, threads named
// "corvane-blob-store-N"), makes the request and internal command channels (100 each), and runs the
// start-up (`load_fs_store`) there, awaiting it:
//   1. creates root/"data" (TRACE "creating data directory: " + path), root/"temp" (TRACE "creating
//      temp directory: " + path) and the parent of root/"blobs.db" (TRACE "creating parent directory
//      for db file" + path), each with its missing parents;
//   2. opens "blobs.db" on that worker thread (the metadata actor's state) and starts the metadata
//      actor, detached;
//   3. returns the main loop's state, which `start_fs_store` hands to the main loop (detached).
// The result is the store client and the store's owner (store_owner.h). Log target
// "corvane_blobs::store::fs".
//
// Errors (the start-up's): a directory that cannot be created gives its I/O error; a database that
// cannot be opened gives kind other with the metadata actor's error text, e.g. "database error:
// Database already open. Cannot acquire lock." when another process holds "blobs.db". A failed start
// leaves nothing behind: its runtime is shut down (no store thread remains) before the error returns.
//
// Call from a task or main routine of another runtime; resumes on the caller's executor.

#include <filesystem>
#include <functional>
#include <vector>

#include "corvane_blobs/api/store_client.h"
#include "corvane_blobs/store/fs/store_actor_state.h"
#include "corvane_blobs/store/fs/store_owner.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

struct FsStore {
  api::StoreClient client;
  StoreOwner owner;
};

// Extra tasks started in the main loop's task set before it takes its first input (for tests that
// need a task of their own in the set, e.g. one that panics or keeps sending internal commands).
struct FsStoreHooks {
  std::vector<std::function<asio::awaitable<void>(std::shared_ptr<StoreContext>)>> tasks;
  // Called once, on a store thread, when opening "blobs.db" starts a repair of it (the file was not
  // closed cleanly); the repair then runs to its end inside the start-up.
  std::function<void()> repair_began;
};

asio::awaitable<platform::error::Result<FsStore, platform::error::IoError>> start_fs_store(
    std::filesystem::path root, FsStoreHooks hooks = {});
// The same with options of the caller's (StoreOptions::new_(root) and changes). Only when they carry a
// `GcConfig` does the garbage collector's loop (store/gc/gc.h) start on the store's runtime once the
// store is up. It reaches the store through the owner's client (StoreOwner::weak_client), held only
// during a cycle, so it never keeps the store running: closing or dropping the owner ends it.
asio::awaitable<platform::error::Result<FsStore, platform::error::IoError>> start_fs_store(
    std::filesystem::path root, StoreOptions options, FsStoreHooks hooks = {});

// The start-up task, on the store runtime; see above. On an error everything it made is released,
// `runtime` included.
asio::awaitable<platform::error::Result<StoreActorState, platform::error::IoError>> load_fs_store(
    std::filesystem::path db_path, StoreRuntime runtime, platform::async::Receiver<api::StoreMessage> requests,
    platform::async::Receiver<StoreInternalCommand> internal_rx,
    platform::async::Sender<StoreInternalCommand> internal_tx, StoreOptions options, FsStoreHooks hooks);

}  // namespace corvane_blobs::store::fs

#pragma once
// The store's main loop: the one task that owns the store's state. It runs on the store's runtime from
// the end of the start-up until every store client is gone, and multiplexes, in a random order each
// round so that none starves the others:
//   requests           each handled by the dispatch (store_main_actor.h) to completion;
//   internal commands  `ClearScope` ends a batch's temp-tag scope; `FinishImport` makes the import's
//                      temp tag and routes the finishing step to the hash's entity (the empty blob is
//                      answered at once with a tag of no scope, without an entity);
//   task completions   a task that panicked or was cancelled is logged at ERROR "task failed: " + the
//                      error; when the task set becomes empty the pending `WaitIdleRequest`s are
//                      answered in arrival order.
// Internal commands are handled inside a span: the import's request span for `FinishImport`, after a
// TRACE line with the command's debug text.
//
// Exit sequence, when the request channel has ended: the internal command channel stops taking
// commands (so a task finishing an import or a batch fails its send at once instead of waiting for room
// no one makes); every task in the task set is awaited (failures logged as above); then the state is
// released in declaration order, and last the runtime is handed to the store's owner. The metadata
// actor is not awaited: it ends on `ShutdownRequest` or when its last sender (the context) is gone.

#include "corvane_blobs/store/fs/store_actor_state.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

asio::awaitable<void> entity_manager_loop(StoreActorState state);

}  // namespace corvane_blobs::store::fs

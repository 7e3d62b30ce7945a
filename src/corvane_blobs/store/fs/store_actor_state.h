#pragma once
// `StoreActorState`: everything the store's main loop owns. Built by the start-up (`load_fs_store`),
// then touched only by the main loop's task, which lends it to the request dispatch by reference; no
// lock guards it. The exit sequence releases the members in declaration order.

#include <memory>
#include <variant>
#include <vector>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/entity_manager.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "corvane_blobs/store/fs/store_context.h"
#include "corvane_blobs/store/fs/store_runtime.h"
#include "platform/async/task_set.h"
#include "corvane_blobs/store/fs/temp_tag_registry.h"
#include "platform/async/channel.h"
#include "platform/async/oneshot.h"

namespace corvane_blobs::store::fs {

struct StoreActorState {
  std::shared_ptr<StoreContext> context;
  // Senders held only by store clients: the channel ends when the last client is gone.
  platform::async::Receiver<api::StoreMessage> requests;
  // Senders held by the context (and so by every task that holds it).
  platform::async::Receiver<StoreInternalCommand> internal;
  // Tasks the dispatch starts (imports, batches, listings) and the run loops of entity actors.
  platform::async::TaskSet<void> tasks;
  // Routes per-blob work to one entity actor per hash; its actors' run loops are members of `tasks`.
  EntityManager manager;
  TempTagRegistry temp_tags;
  // Replies of `WaitIdleRequest`s to send, in arrival order, once `tasks` is empty.
  std::vector<platform::async::OneshotSender<std::monostate>> pending_idle_replies;
  // Released last: hands the runtime to the store's owner.
  std::optional<StoreRuntime> runtime;
};

}  // namespace corvane_blobs::store::fs

#pragma once
// The task that serves one open batch: it tells the requester the batch's scope id, applies the
// requester's release notices to the scope's counters while the batch is open, and, once the update
// stream ends, asks the main loop to end the scope. It runs in the main loop's task set for the
// batch's whole life, so an open batch keeps the store from being idle.
//
// The requester ends the batch by dropping its update sender; nothing else ends it (no time limit, no
// limit on updates). A requester that has gone before the id is sent ends the batch at once with one
// ERROR "batch failed: " + the cause (target "corvane_blobs::store::fs"). Either way `ClearScope` is
// sent on `internal`, waiting for room; a main loop that has gone is ignored.
//
// The task touches the scope only through `counters` (their own lock) and the registry only through
// `ClearScope`. Run it inside the request's span.

#include <memory>

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/internal_command.h"
#include "corvane_blobs/util/temp_tag_scope.h"
#include "platform/async/channel.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

asio::awaitable<void> batch_scope_task(api::Message<api::blobs::BatchRequest> request, ::corvane_blobs::util::Scope scope,
                                       std::shared_ptr<::corvane_blobs::util::TempTagScope> counters,
                                       platform::async::Sender<StoreInternalCommand> internal);

}  // namespace corvane_blobs::store::fs

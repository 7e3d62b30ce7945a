#pragma once
// The request dispatch: how the main loop handles one store message. It decides where the request is
// served and hands it on; it never touches a blob's files or the metadata database itself.
//
//   metadata actor   BlobDelete, BlobStatus, ListTags, SetTag, DeleteTags, RenameTag, CreateTag,
//                    SyncDb, Shutdown, ClearProtected (forwarded with their reply channel and span;
//                    the actor answers); List asks it for a snapshot first
//   entity of hash   ImportTrellane, ExportTrellane, ExportRanges, Observe, ExportPath
//   a task           List (the listing), Batch, ImportBytes, ImportByteStream, ImportPath
//   the dispatch     ListTempTags, CreateTempTag, WaitIdle
//
// The dispatch is a visit over one group of overloads per destination (the metadata actor, one blob's
// entity, the whole store): a request that no group takes does not compile.
//
// Every message is handled inside its request span, after one TRACE line with its debug text (target
// "corvane_blobs::store::fs"); the tasks it starts run inside the same span. The dispatch cannot fail:
// a forward to a metadata actor that has ended is dropped with its reply channel (the requester sees
// the channel close unanswered), and replies to requesters that have gone are dropped.
//
// Awaited by the main loop to completion before it takes any other input, so every wait here (room
// in the metadata channel, a snapshot, routing to an entity) holds up the whole store front.

#include "corvane_blobs/store/requests/store_message.h"
#include "corvane_blobs/store/fs/store_actor_state.h"

namespace corvane_blobs::store::fs {

namespace asio = platform::async::asio;

// `state` must stay valid (and untouched by anyone else) until the returned awaitable completes.
asio::awaitable<void> store_main_actor(StoreActorState& state, api::StoreMessage message);

}  // namespace corvane_blobs::store::fs

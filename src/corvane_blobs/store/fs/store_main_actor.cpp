#include "corvane_blobs/store/fs/store_main_actor.h"

#include <utility>

#include "corvane_blobs/store/fs/batch_scope_task.h"
#include "corvane_blobs/store/fs/entity_commands.h"
#include "corvane_blobs/store/fs/import/import_tasks.h"
#include "corvane_blobs/store/fs/meta/commands.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {

namespace blobs = api::blobs;
using api::Message;
using platform::log::OwnedSpan;

constexpr const char* kTarget = "corvane_blobs::store::fs";

// Starts `task` in the task set inside `span` (the request span, current at this moment). Tasks start
// on the main loop's worker, beside the metadata actor: most requests are small, and a hop to another
// worker costs more than their work. Work that may be large moves to a worker of its own where it
// knows (the import tasks) or asks for one here (`where`).
void spawn_in_span(StoreActorState& state, const OwnedSpan& span, asio::awaitable<void> task,
                   platform::async::Placement where = platform::async::Placement::here()) {
  state.tasks.spawn(platform::async::in_span(span, std::move(task)), where);
}

// Forwards a request to the metadata actor as the command `C` {request, reply, span}. A send that
// fails (the actor has ended) drops the command and with it the reply channel.
template <class C, class R>
asio::awaitable<void> forward(StoreActorState& state, Message<R> m) {
  meta::MetaDb db = state.context->db;
  auto op = db.send(meta::MetaCommand::of(C{std::move(m.request), std::move(m.tx), std::move(m.span)}));
  (void)co_await std::move(op);
}

asio::awaitable<void> list_blobs(StoreActorState& state, Message<blobs::ListRequest> m) {
  auto [tx, rx] = platform::async::oneshot<std::unique_ptr<meta::ReadMetaTables>>();
  meta::MetaDb db = state.context->db;
  auto send = db.send(meta::MetaCommand::of(meta::Snapshot{std::move(tx), m.span}));
  if (!co_await std::move(send)) co_return;  // the reply stream ends empty
  auto wait = rx.recv();
  auto snapshot = co_await std::move(wait);
  if (!snapshot) co_return;
  spawn_in_span(state, m.span, meta::list_blobs_task(std::move(*snapshot), std::move(m.tx)));
}

void open_batch(StoreActorState& state, Message<blobs::BatchRequest> m) {
  auto scope = state.temp_tags.create_scope();
  OwnedSpan span = m.span;
  spawn_in_span(state, span, batch_scope_task(std::move(m), scope.id, std::move(scope.counters), state.context->internal));
}

void create_temp_tag(StoreActorState& state, Message<blobs::CreateTempTagRequest> m) {
  ::corvane_blobs::util::TempTag tag = state.temp_tags.create_temp_tag(m.request.scope, m.request.value);
  // In-process reply: the requester holds the tag's release. A requester that has gone gets the tag
  // back in the failed send, and dropping it releases the count at once.
  (void)std::move(m.tx).send(std::move(tag));
}

void wait_idle(StoreActorState& state, Message<blobs::WaitIdleRequest> m) {
  if (!state.tasks.empty()) {
    state.pending_idle_replies.push_back(std::move(m.tx));
    return;
  }
  (void)std::move(m.tx).send(std::monostate{});
}

// A per-blob request: routed to the entity of its hash (which answers it, also when it is busy or
// dead). A newly started actor's run loop joins the task set outside the request span.
asio::awaitable<void> route(StoreActorState& state, format::Hash hash, EntityOperation operation) {
  auto routed = state.manager.route_to_entity(hash, std::move(operation));
  auto run = co_await std::move(routed);
  if (run) state.tasks.spawn(std::move(*run), platform::async::Placement::here());
}

template <class R>
asio::awaitable<void> per_blob(StoreActorState& state, EntityOperation (*make)(Message<R>), Message<R> m) {
  const format::Hash hash = m.request.hash;
  auto op = route(state, hash, make(std::move(m)));
  co_await std::move(op);
}

asio::awaitable<void> dispatch(StoreActorState& state, api::StoreMessage message) {
  KESTRUNE_TRACE(kTarget, api::message_debug(message));
  switch (message.index()) {
    case blobs::ListRequest::kTag:
      co_await list_blobs(state, std::get<Message<blobs::ListRequest>>(std::move(message)));
      break;
    case blobs::BatchRequest::kTag:
      open_batch(state, std::get<Message<blobs::BatchRequest>>(std::move(message)));
      break;
    case blobs::BlobDeleteRequest::kTag:
      co_await forward<meta::Delete>(state, std::get<Message<blobs::BlobDeleteRequest>>(std::move(message)));
      break;
    case blobs::ImportTrellaneRequest::kTag:
      co_await per_blob(state, import_trellane_operation, std::get<Message<blobs::ImportTrellaneRequest>>(std::move(message)));
      break;
    case blobs::ExportTrellaneRequest::kTag:
      co_await per_blob(state, export_trellane_operation, std::get<Message<blobs::ExportTrellaneRequest>>(std::move(message)));
      break;
    case blobs::ExportRangesRequest::kTag:
      co_await per_blob(state, export_ranges_operation, std::get<Message<blobs::ExportRangesRequest>>(std::move(message)));
      break;
    case blobs::ObserveRequest::kTag:
      co_await per_blob(state, observe_operation, std::get<Message<blobs::ObserveRequest>>(std::move(message)));
      break;
    case blobs::BlobStatusRequest::kTag:
      co_await forward<meta::BlobStatus>(state, std::get<Message<blobs::BlobStatusRequest>>(std::move(message)));
      break;
    case blobs::ImportBytes::kTag: {
      auto m = std::get<Message<blobs::ImportBytes>>(std::move(message));
      OwnedSpan span = m.span;
      spawn_in_span(state, span, import::import_task(std::move(m), state.context));
      break;
    }
    case blobs::ImportByteStreamRequest::kTag: {
      // The stream's size is not known before it ends: on a worker of its own from the start.
      auto m = std::get<Message<blobs::ImportByteStreamRequest>>(std::move(message));
      OwnedSpan span = m.span;
      spawn_in_span(state, span, import::import_task(std::move(m), state.context), platform::async::Placement::spread());
      break;
    }
    case blobs::ImportPathRequest::kTag: {
      auto m = std::get<Message<blobs::ImportPathRequest>>(std::move(message));
      OwnedSpan span = m.span;
      spawn_in_span(state, span, import::import_task(std::move(m), state.context));
      break;
    }
    case blobs::ExportPathRequest::kTag:
      co_await per_blob(state, export_path_operation, std::get<Message<blobs::ExportPathRequest>>(std::move(message)));
      break;
    case blobs::ListTagsRequest::kTag:
      co_await forward<meta::ListTags>(state, std::get<Message<blobs::ListTagsRequest>>(std::move(message)));
      break;
    case blobs::SetTagRequest::kTag:
      co_await forward<meta::SetTag>(state, std::get<Message<blobs::SetTagRequest>>(std::move(message)));
      break;
    case blobs::DeleteTagsRequest::kTag:
      co_await forward<meta::DeleteTags>(state, std::get<Message<blobs::DeleteTagsRequest>>(std::move(message)));
      break;
    case blobs::RenameTagRequest::kTag:
      co_await forward<meta::RenameTag>(state, std::get<Message<blobs::RenameTagRequest>>(std::move(message)));
      break;
    case blobs::CreateTagRequest::kTag:
      co_await forward<meta::CreateTag>(state, std::get<Message<blobs::CreateTagRequest>>(std::move(message)));
      break;
    case blobs::ListTempTagsRequest::kTag: {
      auto m = std::get<Message<blobs::ListTempTagsRequest>>(std::move(message));
      (void)std::move(m.tx).send(state.temp_tags.list());
      break;
    }
    case blobs::CreateTempTagRequest::kTag:
      create_temp_tag(state, std::get<Message<blobs::CreateTempTagRequest>>(std::move(message)));
      break;
    case blobs::SyncDbRequest::kTag:
      co_await forward<meta::SyncDb>(state, std::get<Message<blobs::SyncDbRequest>>(std::move(message)));
      break;
    case blobs::WaitIdleRequest::kTag:
      wait_idle(state, std::get<Message<blobs::WaitIdleRequest>>(std::move(message)));
      break;
    case blobs::ShutdownRequest::kTag:
      co_await forward<meta::Shutdown>(state, std::get<Message<blobs::ShutdownRequest>>(std::move(message)));
      break;
    case blobs::ClearProtectedRequest::kTag:
      co_await forward<meta::ClearProtected>(state,
                                             std::get<Message<blobs::ClearProtectedRequest>>(std::move(message)));
      break;
    default:
      break;
  }
}

}  // namespace

asio::awaitable<void> store_main_actor(StoreActorState& state, api::StoreMessage message) {
  OwnedSpan span = std::visit([](const auto& m) { return m.span; }, message);
  co_await platform::async::in_span(std::move(span), dispatch(state, std::move(message)));
}

}  // namespace corvane_blobs::store::fs

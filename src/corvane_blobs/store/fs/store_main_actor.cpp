#include "corvane_blobs/store/fs/store_main_actor.h"

#include <utility>
#include <variant>

#include "corvane_blobs/store/fs/batch_scope_task.h"
#include "corvane_blobs/store/fs/entity_commands.h"
#include "corvane_blobs/store/fs/import/import_tasks.h"
#include "corvane_blobs/store/fs/meta/meta_command.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {

namespace blobs = api::blobs;
using api::Message;
using platform::log::OwnedSpan;

constexpr const char* kStoreMainActorTarget = "corvane_blobs::store::fs";

// Starts `task` in the task set inside `span` (the request span, current at this moment). Tasks start
// on the main loop's worker, beside the metadata actor: most requests are small, and a hop to another
// worker costs more than their work. Work that may be large moves to a worker of its own where it
// knows (the import tasks) or asks for one here (`where`).
void spawn_in_span(StoreActorState& state, const OwnedSpan& span, asio::awaitable<void> task,
                   platform::async::Placement where = platform::async::Placement::here()) {
  state.tasks.spawn(platform::async::in_span(span, std::move(task)), where);
}

// Hands a request to the metadata actor, whose command it is as it came. A send that fails (the actor
// has ended) drops the message and with it the reply channel.
template <class R>
asio::awaitable<void> forward(StoreActorState& state, Message<R> m) {
  meta::MetaDb db = state.context->db;
  auto op = db.send(meta::MetaCommand::of(std::move(m)));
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

asio::awaitable<void> open_batch(StoreActorState& state, Message<blobs::BatchRequest> m) {
  auto scope = state.temp_tags.create_scope();
  OwnedSpan span = m.span;
  spawn_in_span(state, span, batch_scope_task(std::move(m), scope.id, std::move(scope.counters), state.context->internal));
  co_return;
}

template <class R>
asio::awaitable<void> start_import(StoreActorState& state, Message<R> m) {
  OwnedSpan span = m.span;
  spawn_in_span(state, span, import::import_task(std::move(m), state.context));
  co_return;
}

// The stream's size is not known before it ends: on a worker of its own from the start.
asio::awaitable<void> start_import(StoreActorState& state, Message<blobs::ImportByteStreamRequest> m) {
  OwnedSpan span = m.span;
  spawn_in_span(state, span, import::import_task(std::move(m), state.context), platform::async::Placement::spread());
  co_return;
}

asio::awaitable<void> list_temp_tags(StoreActorState& state, Message<blobs::ListTempTagsRequest> m) {
  (void)std::move(m.tx).send(state.temp_tags.list());
  co_return;
}

asio::awaitable<void> create_temp_tag(StoreActorState& state, Message<blobs::CreateTempTagRequest> m) {
  ::corvane_blobs::util::TempTag tag = state.temp_tags.create_temp_tag(m.request.scope, m.request.value);
  // In-process reply: the requester holds the tag's release. A requester that has gone gets the tag
  // back in the failed send, and dropping it releases the count at once.
  (void)std::move(m.tx).send(std::move(tag));
  co_return;
}

asio::awaitable<void> wait_idle(StoreActorState& state, Message<blobs::WaitIdleRequest> m) {
  if (!state.tasks.empty()) {
    state.pending_idle_replies.push_back(std::move(m.tx));
    co_return;
  }
  (void)std::move(m.tx).send(std::monostate{});
}

// A per-blob request: routed to the entity of its hash (which answers it, also when it is busy or
// dead). A newly started actor's run loop joins the task set outside the request span.
template <class R>
asio::awaitable<void> route(StoreActorState& state, Message<R> m) {
  const format::Hash hash = m.request.hash;
  auto routed = state.manager.route_to_entity(hash, entity_operation(std::move(m)));
  auto run = co_await std::move(routed);
  if (run) state.tasks.spawn(std::move(*run), platform::async::Placement::here());
}

// Where each request is served, one group of overloads per destination. `std::visit` takes an
// overload for every request, so a request that no group takes does not compile. The overloads only
// hand `state` (which outlives the dispatch) and the message to a coroutine; nothing refers to the
// `Dispatch` itself once it has returned.
struct Dispatch {
  StoreActorState& state;

  // The metadata actor: the requests it answers from the database, as they came.
  template <class R>
    requires meta::Command<Message<R>>
  asio::awaitable<void> operator()(Message<R> m) const {
    return forward(state, std::move(m));
  }

  // One blob's entity.
  template <class R>
    requires ServedByEntity<Message<R>>
  asio::awaitable<void> operator()(Message<R> m) const {
    return route(state, std::move(m));
  }

  // The whole store: its tasks, batches and temp tags.
  asio::awaitable<void> operator()(Message<blobs::ListRequest> m) const { return list_blobs(state, std::move(m)); }
  asio::awaitable<void> operator()(Message<blobs::BatchRequest> m) const { return open_batch(state, std::move(m)); }
  asio::awaitable<void> operator()(Message<blobs::ImportBytes> m) const { return start_import(state, std::move(m)); }
  asio::awaitable<void> operator()(Message<blobs::ImportByteStreamRequest> m) const {
    return start_import(state, std::move(m));
  }
  asio::awaitable<void> operator()(Message<blobs::ImportPathRequest> m) const {
    return start_import(state, std::move(m));
  }
  asio::awaitable<void> operator()(Message<blobs::ListTempTagsRequest> m) const {
    return list_temp_tags(state, std::move(m));
  }
  asio::awaitable<void> operator()(Message<blobs::CreateTempTagRequest> m) const {
    return create_temp_tag(state, std::move(m));
  }
  asio::awaitable<void> operator()(Message<blobs::WaitIdleRequest> m) const { return wait_idle(state, std::move(m)); }
};

asio::awaitable<void> dispatch(StoreActorState& state, api::StoreMessage message) {
  KESTRUNE_TRACE(kStoreMainActorTarget, api::message_debug(message));
  auto handled = std::visit(Dispatch{state}, std::move(message));
  co_await std::move(handled);
}

}  // namespace

asio::awaitable<void> store_main_actor(StoreActorState& state, api::StoreMessage message) {
  OwnedSpan span = std::visit([](const auto& m) { return m.span; }, message);
  auto dispatched = platform::async::in_span(std::move(span), dispatch(state, std::move(message)));
  co_await std::move(dispatched);
}

}  // namespace corvane_blobs::store::fs

/*
 * Drives the store from a single coroutine that owns its state and waits at once for manager
 * messages, client requests, internal commands and finished tasks. Each event is handled to its
 * end before the next select, so handlers change the state without locks. Run tasks handed out by
 * the manager are spawned into `state.tasks`, and their completions come back through the same
 * select. When the requests end, `exit_sequence` stops the actors, joins the tasks and releases
 * the state.
 */
#include "corvane_blobs/store/fs/entity_manager_loop.h"

#include <utility>

#include "corvane_blobs/store/fs/entity_commands.h"
#include "corvane_blobs/store/fs/store_main_actor.h"
#include "corvane_blobs/store/fs/task_failure.h"
#include "platform/async/select.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"

namespace corvane_blobs::store::fs {

namespace {

using api::blobs::ImportProgressItem;
constexpr const char* kEntityManagerLoopTarget = "corvane_blobs::store::fs";

asio::awaitable<void> finish_import(StoreActorState& state, FinishImport command) {
  if (command.entry.hash == format::Hash::empty()) {
    // Always present: a tag that belongs to no scope, with nothing to release.
    ::corvane_blobs::util::TempTag tag(format::HashAndFormat{command.entry.hash, command.entry.format});
    auto op = command.progress.send(ImportProgressItem{ImportProgressItem::Finished{std::move(tag)}});
    (void)co_await std::move(op);
    co_return;
  }
  // Copied out because `command` is moved into the operation while the routing still needs the
  // hash.
  const format::Hash hash = command.entry.hash;
  // Set before the move below, so that the tag travels inside the operation.
  command.tag = state.temp_tags.create_temp_tag(command.entry.scope, format::HashAndFormat{hash, command.entry.format});
  // The entity's finishing step installs the data and reports the tag; when it cannot run (busy, dead)
  // it reports the failure and drops the tag, which releases its count.
  auto operation = entity_operation(std::move(command));
  auto route = state.manager.route_to_entity(hash, std::move(operation));
  auto run = co_await std::move(route);
  // Without a run task the hash already had an entry. A returned one must be spawned, or the
  // command just queued is never read.
  if (run) state.tasks.spawn(std::move(*run), platform::async::Placement::here());
}

asio::awaitable<void> handle_internal(StoreActorState& state, StoreInternalCommand command) {
  KESTRUNE_TRACE(kEntityManagerLoopTarget, internal_command_debug(command));
  if (auto* clear = std::get_if<ClearScope>(&command)) {
    state.temp_tags.end_scope(clear->scope);
    co_return;
  }
  // With `ClearScope` handled above, `std::get` relies on the command being a `FinishImport`; it
  // would throw for another alternative.
  auto finish = finish_import(state, std::get<FinishImport>(std::move(command)));
  co_await std::move(finish);
}

asio::awaitable<void> answer_idle_waiters(StoreActorState& state) {
  auto waiting = std::move(state.pending_idle_replies);
  // A moved-from container may hold anything, so it is emptied before new waiters are added.
  state.pending_idle_replies.clear();
  // The send result is ignored, so a waiter that has gone does not keep the others from their
  // answer.
  for (auto& tx : waiting) (void)std::move(tx).send(std::monostate{});
  co_return;
}

// The stages build on each other: `stop_all` sends the stops, the join waits until actors and
// other tasks have ended, and only then are the shared parts released. Released earlier, they
// could go while a task still runs.
asio::awaitable<void> exit_sequence(StoreActorState& state) {
  // Nothing reads the internal commands any more: refuse new ones at once.
  state.internal.close();
  {
    auto stop = EntityManager::stop_all(std::move(state.manager));
    co_await std::move(stop);
  }
  for (;;) {
    auto op = state.tasks.join_next();
    auto outcome = co_await std::move(op);
    if (!outcome) break;
    report_task_failure(*outcome);
  }
  // The parts are released one by one to make the order explicit, with the runtime last.
  state.context.reset();
  state.requests = platform::async::Receiver<api::StoreMessage>(nullptr);
  state.internal = platform::async::Receiver<StoreInternalCommand>(nullptr);
  { platform::async::TaskSet<void> done = std::move(state.tasks); }
  state.temp_tags = TempTagRegistry();
  state.pending_idle_replies.clear();
  state.runtime.reset();
}

}  // namespace

asio::awaitable<void> entity_manager_loop(StoreActorState state) {
  for (;;) {
    // The cases below go by position in this argument list, so both must be changed together.
    auto op = platform::async::select(platform::async::SelectOrder::Random, state.manager.messages(), state.requests,
                                      state.internal, state.tasks);
    auto input = co_await std::move(op);
    // A `break` in a case leaves only the switch and leads to the next select; the loop itself
    // ends through the `co_return` in case 1.
    switch (input.index()) {
      case 0: {
        auto& message = std::get<0>(input);
        if (!message) break;  // the manager keeps a sender of its own inbox
        auto run = state.manager.apply(std::move(*message));
        if (run) state.tasks.spawn(std::move(*run), platform::async::Placement::here());
        break;
      }
      case 1: {
        auto& request = std::get<1>(input);
        if (!request) {
          auto ending = exit_sequence(state);
          co_await std::move(ending);
          co_return;
        }
        auto handled = store_main_actor(state, std::move(*request));
        co_await std::move(handled);
        break;
      }
      case 2: {
        auto& command = std::get<2>(input);
        if (!command) break;  // cannot end while the context holds a sender
        platform::log::OwnedSpan span;
        // The span is copied before the command is moved into the handler. A `ClearScope` keeps
        // the default span.
        if (const auto* finish = std::get_if<FinishImport>(&*command)) span = finish->span;
        auto handled = platform::async::in_span(std::move(span), handle_internal(state, std::move(*command)));
        co_await std::move(handled);
        break;
      }
      case 3: {
        auto& outcome = std::get<3>(input);
        if (!outcome) break;
        report_task_failure(*outcome);
        // With two tasks left, the first completion answers nobody; the second empties the set and
        // answers all waiters.
        if (state.tasks.empty()) {
          auto answer = answer_idle_waiters(state);
          co_await std::move(answer);
        }
        break;
      }
    }
  }
}

}  // namespace corvane_blobs::store::fs

/*
 * Keeps one actor task per remote and publishes each task's inbox for senders. A message goes
 * through actor_for, which finds the inbox or spawns an actor and then sends. When a task ends,
 * take_stopped collects its result and on_actor_stopped either starts a successor with the
 * leftover messages or removes the inbox. Both poll_actor_tasks and a send that hits a closed
 * inbox use that pair.
 */
#include "corvane/socket/remote_map/remote_map.h"

#include "corvane/socket/remote_map/remote_state_actor.h"
#include "platform/async/span_executor.h"
#include "platform/log/log.h"
#include "platform/log/owned_span.h"

namespace corvane::socket::remote_map {

namespace async = platform::async;
namespace asio = platform::async::asio;

namespace {
constexpr const char* kRemoteMapTarget = "corvane::socket::remote_map";

// Adapts the run to the optional result that in_span is given here; it never yields an empty one,
// which run_in_span relies on when it dereferences.
asio::awaitable<std::optional<ActorStopped>> optional_of(asio::awaitable<ActorStopped> run) {
  co_return co_await std::move(run);
}

// The actor's run with `span` entered around every resumption.
asio::awaitable<ActorStopped> run_in_span(platform::log::OwnedSpan span, asio::awaitable<ActorStopped> run) {
  auto spanned = async::in_span(std::move(span), optional_of(std::move(run)));
  auto out = co_await std::move(spanned);
  co_return std::move(*out);
}
}  // namespace

RemoteMap::RemoteMap(std::shared_ptr<Metrics> metrics, async::Watcher<DirectAddrSet> direct_addrs,
                     address_lookup::AddressLookupServices address_lookup, async::CancellationToken shutdown,
                     std::shared_ptr<PathSelector> path_selector, async::Clock* clock, platform::log::OwnedSpan span)
    : ctx_{std::move(metrics), std::move(direct_addrs), std::move(address_lookup), std::move(path_selector),
           mapped_addrs::MappedAddrs{}, clock},
      shutdown_(std::move(shutdown)),
      span_(std::move(span)) {}

RemoteMap::~RemoteMap() = default;

ActorInbox RemoteMap::spawn(const EndpointId& id, std::vector<RemoteStateMessage> initial) {
  ctx_.mapped_addrs.endpoint_addrs.get_or_create(id);  // the address lives as long as the socket
  auto [tx, rx] = async::channel<RemoteStateMessage>(kRemoteStateInboxCapacity);
  // Every resumption of the actor runs inside its span, whichever worker resumes it.
  platform::log::OwnedSpan span;
  {
    // The parent is entered only within this block, so the new span nests under it. The span must
    // be captured while s is still alive, since current() reads the one entered now.
    platform::log::OwnedSpanScope parent(span_);
    platform::log::Span s("RemoteStateActor", {{"remote", id.short_text()}});
    span = platform::log::OwnedSpan::current();
  }
  tasks_.spawn(run_in_span(std::move(span), remote_state_actor_run(id, ctx_, std::move(initial), std::move(rx),
                                                                  shutdown_.child())));
  // The inbox is not in the table yet; the caller has to insert it, or no sender finds the actor.
  return tx;
}

std::optional<ActorStopped> RemoteMap::take_stopped() {
  while (auto outcome = tasks_.try_join_next()) {
    if (*outcome) return std::move(**outcome);
    if (outcome->error().is_cancelled()) continue;  // skipped: its entry stays
    KESTRUNE_ERROR(kRemoteMapTarget, "RemoteStateActor panicked.");
    outcome->error().resume();
  }
  return std::nullopt;
}

bool RemoteMap::on_actor_stopped(ActorStopped stopped) {
  const std::string remote = stopped.endpoint_id.short_text();
  if (!stopped.leftover.empty()) {
    KESTRUNE_TRACE(kRemoteMapTarget, "restarting terminated RemoteStateActor: messages received during shutdown",
                   {"remote_id", remote});
    // The insert replaces the closed inbox in a single publish, so readers see the old or the new
    // one but never a missing entry.
    actors_.insert(stopped.endpoint_id, spawn(stopped.endpoint_id, std::move(stopped.leftover)));
    return false;
  }
  actors_.remove(stopped.endpoint_id);
  KESTRUNE_TRACE(kRemoteMapTarget, "cleaned up RemoteStateActor", {"remote_id", remote});
  return true;
}

void RemoteMap::poll_actor_tasks() {
  while (auto stopped = take_stopped()) on_actor_stopped(std::move(*stopped));
}

asio::awaitable<void> RemoteMap::actor_for(EndpointId id, RemoteStateMessage msg) {
  std::optional<ActorInbox> inbox;
  {
    // The inbox is copied out and the table released before the send below, which may wait long
    // for room.
    auto table = actors_.snapshot();
    if (auto it = table->find(id); it != table->end()) inbox = it->second;
  }
  if (!inbox) {
    inbox = spawn(id, {});
    actors_.insert(id, *inbox);
  }
  auto send = inbox->send(std::move(msg));
  auto sent = co_await std::move(send);
  if (sent) co_return;
  // The actor's inbox is closed: wait for its task, then restart it with its leftovers and this last.
  RemoteStateMessage kept = std::move(sent.error().value);
  inbox.reset();
  for (;;) {
    std::optional<ActorStopped> stopped = take_stopped();
    if (!stopped) {
      auto wait = async::detail::wait_ready(tasks_.select_source());
      co_await std::move(wait);
      continue;
    }
    if (!(stopped->endpoint_id == id)) {
      // take_stopped has already consumed this other remote's result, so it must be handled here;
      // dropping it would lose its leftovers and keep its dead inbox in the table.
      on_actor_stopped(std::move(*stopped));
      continue;
    }
    // The push makes the leftovers non-empty, which forces the restart branch of on_actor_stopped.
    // With A and B left over, the successor handles A, B and then this message.
    stopped->leftover.push_back(std::move(kept));
    on_actor_stopped(std::move(*stopped));
    co_return;
  }
}

}  // namespace corvane::socket::remote_map

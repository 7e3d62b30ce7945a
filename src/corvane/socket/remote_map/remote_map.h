#pragma once
// The remote map: the socket actor's registry of remote-state actors, at most one per remote
// `EndpointId`, each a task of its own reached only through its inbox (16 messages). It creates an
// actor on first use, delivers messages to it, restarts one that ended while messages were still
// queued for it (those first, in order) and forgets one that ended cleanly. The socket's send path
// reads the same inbox table through `remote_actors()` without a lock.
//
// The actors run the stand-in loop of remote_state_actor.h until the full remote state exists.
//
// Threads: `actor_for`, `actor_tasks_ready` and `poll_actor_tasks` run on the socket actor's task
// only (the socket actor owns the map); `remote_actors()` readers may be anywhere. Destroying the map
// aborts every actor task.

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corvane/address_lookup/address_lookup_services.h"
#include "corvane/socket/direct_addr.h"
#include "corvane/socket/mapped_addrs/addr_map.h"
#include "corvane/socket/metrics.h"
#include "corvane/socket/remote_map/path_selector.h"
#include "corvane/socket/remote_map/remote_map_handle.h"
#include "corvane/socket/transports/transports_sender.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/clock.h"
#include "platform/async/task_set.h"
#include "platform/async/watchable.h"
#include "platform/log/owned_span.h"

namespace corvane::socket::remote_map {

// How an actor task ends: its remote and the messages still queued in its inbox, in order.
struct ActorStopped {
  EndpointId endpoint_id;
  std::vector<RemoteStateMessage> leftover;
};

// What every actor gets from the map.
struct ActorContext {
  std::shared_ptr<Metrics> metrics;
  platform::async::Watcher<DirectAddrSet> direct_addrs;
  address_lookup::AddressLookupServices address_lookup;
  std::shared_ptr<PathSelector> path_selector;
  mapped_addrs::MappedAddrs mapped_addrs;
  platform::async::Clock* clock = nullptr;  // null: the real clock
};

class RemoteMap final : public RemoteMapHandle {
 public:
  // Creates the mapped-address tables (`mapped_addrs()`), an empty inbox table and no task.
  // `shutdown` ends every actor (each gets a child token of it). Each actor runs in the span
  // "RemoteStateActor" {remote}, inside `span` (the socket start's).
  RemoteMap(std::shared_ptr<Metrics> metrics, platform::async::Watcher<DirectAddrSet> direct_addrs,
            address_lookup::AddressLookupServices address_lookup, platform::async::CancellationToken shutdown,
            std::shared_ptr<PathSelector> path_selector, platform::async::Clock* clock = nullptr,
            platform::log::OwnedSpan span = {});
  ~RemoteMap() override;

  const mapped_addrs::MappedAddrs& mapped_addrs() const noexcept { return ctx_.mapped_addrs; }

  // Delivers `msg` to the actor of `id`, creating it when there is none, waiting for room. An actor
  // that ended and is not reaped yet is restarted with its leftovers, then `msg` last.
  platform::async::asio::awaitable<void> actor_for(EndpointId id, RemoteStateMessage msg) override;
  // Ready once an actor task has ended (pending while there is none; a task made later wakes the
  // waiter when it ends).
  platform::async::detail::SelectSource& actor_tasks_ready() override { return tasks_.select_source(); }
  // Takes every ended task: restarts those with leftovers ("restarting terminated RemoteStateActor:
  // messages received during shutdown"), removes the others ("cleaned up RemoteStateActor"), skips
  // cancelled ones; a panicked one logs "RemoteStateActor panicked." and its panic is raised again.
  void poll_actor_tasks() override;
  ReadOnlyMap remote_actors() const override { return actors_.read_only(); }

  // Actor tasks whose end has not been taken yet.
  std::size_t task_count() const { return tasks_.size(); }

 private:

  ActorInbox spawn(const EndpointId& id, std::vector<RemoteStateMessage> initial);
  // The next ended task's outcome (skipping cancelled ones), if one has ended.
  std::optional<ActorStopped> take_stopped();
  // True when cleaned up.
  bool on_actor_stopped(ActorStopped stopped);

  ActorContext ctx_;
  platform::async::CancellationToken shutdown_;
  platform::log::OwnedSpan span_;
  RemoteActors actors_;
  platform::async::TaskSet<ActorStopped> tasks_;  // destroyed first: aborts every actor
};

}  // namespace corvane::socket::remote_map

#pragma once
// What the socket actor needs of the remote map: forwarding a message to a device's actor (creating
// the actor when there is none), the supervision of the actor tasks as one of its inputs, and the
// table of actor inboxes it walks after a network change.

#include <string>

#include "corvane/socket/remote_map/remote_actors.h"
#include "platform/async/wakeup.h"

namespace corvane::socket::remote_map {

class RemoteMapHandle {
 public:
  virtual ~RemoteMapHandle() = default;
  // Gets or creates the actor of `id` and sends it `msg`, waiting for room in its inbox.
  virtual platform::async::asio::awaitable<void> actor_for(EndpointId id, RemoteStateMessage msg) = 0;
  // Ready when an actor task has ended (the socket actor's input 8); then `poll_actor_tasks`
  // reaps, restarts or cleans up. Used by the socket actor's task only.
  virtual platform::async::detail::SelectSource& actor_tasks_ready() = 0;
  virtual void poll_actor_tasks() = 0;
  virtual ReadOnlyMap remote_actors() const = 0;
};

}  // namespace corvane::socket::remote_map

#pragma once
// The table of remote-state actor inboxes, keyed by `EndpointId`: written only by the remote map (on
// the socket actor's task), read by the socket's send path on any thread without a lock.
//
// Copy on write: every change builds a new map and publishes it through an atomic shared pointer;
// readers take the current map and use it as long as they like. `ReadOnlyMap` is the readers' view
// (the socket's `remote_actors`), `RemoteActors` the writer's.

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>

#include "corvane/socket/mapped_addrs/addr_map.h"
#include "corvane/socket/remote_map/remote_state_message.h"
#include "platform/async/channel.h"

namespace corvane::socket::remote_map {

using ActorInbox = platform::async::Sender<RemoteStateMessage>;
using ActorTable = std::unordered_map<EndpointId, ActorInbox, mapped_addrs::EndpointIdHash>;

namespace detail {
struct ActorTableCell {
  std::atomic<std::shared_ptr<const ActorTable>> current{std::make_shared<const ActorTable>()};
};
}  // namespace detail

// What try_send tells: put in, or why not (no actor for the id, inbox full, inbox closed); the
// message comes back when it was not put in.
enum class TrySendOutcome { Sent, NoActor, Full, Closed };

class ReadOnlyMap {
 public:
  explicit ReadOnlyMap(std::shared_ptr<detail::ActorTableCell> cell) : cell_(std::move(cell)) {}

  // Puts `msg` into the inbox of `id`'s actor without waiting. Never creates an actor. On failure
  // `msg` is left as it was.
  TrySendOutcome try_send(const EndpointId& id, RemoteStateMessage& msg) const;
  bool contains(const EndpointId& id) const;
  std::size_t len() const;
  // The current table (a snapshot).
  std::shared_ptr<const ActorTable> snapshot() const { return cell_->current.load(std::memory_order_acquire); }

  // "ReadOnlyMap({PublicKey(..): Sender { .. }, ..})".
  std::string debug() const;

 private:
  std::shared_ptr<detail::ActorTableCell> cell_;
};

class RemoteActors {
 public:
  RemoteActors() : cell_(std::make_shared<detail::ActorTableCell>()) {}

  ReadOnlyMap read_only() const { return ReadOnlyMap(cell_); }
  void insert(const EndpointId& id, ActorInbox inbox);
  void remove(const EndpointId& id);
  std::shared_ptr<const ActorTable> snapshot() const { return cell_->current.load(std::memory_order_acquire); }

 private:
  std::shared_ptr<detail::ActorTableCell> cell_;
};

}  // namespace corvane::socket::remote_map

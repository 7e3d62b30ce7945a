/*
 * Renders actor messages as debug text and keeps the inbox table that senders look up.
 * RemoteActors changes a copy of the current table and publishes it through the shared cell, while
 * ReadOnlyMap loads whichever table is current. A lookup that began before a change therefore
 * finishes on the old table.
 */
#include "corvane/socket/remote_map/remote_actors.h"

#include "corvane/socket/transports/transports_sender.h"
#include "platform/text/debug_text.h"

namespace corvane::socket::remote_map {

using platform::async::TrySendErrorKind;

std::string RemoteStateMessage::debug() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SendDatagram>) return "SendDatagram(..)";
        if constexpr (std::is_same_v<M, AddConnection>) return "AddConnection(" + std::to_string(m.connection.stable_id()) + ")";
        if constexpr (std::is_same_v<M, ResolveRemote>) return "ResolveRemote(..)";
        if constexpr (std::is_same_v<M, RemoteInfoRequest>) return "RemoteInfo(OneshotSender { .. })";
        if constexpr (std::is_same_v<M, NetworkChange>)
          return platform::text::DebugStruct("NetworkChange").field("is_major", m.is_major ? "true" : "false").finish();
      },
      value);
}

TrySendOutcome ReadOnlyMap::try_send(const EndpointId& id, RemoteStateMessage& msg) const {
  // Holding the snapshot keeps the found inbox alive even if the writer publishes another table
  // during the send.
  const auto table = snapshot();
  auto it = table->find(id);
  if (it == table->end()) return TrySendOutcome::NoActor;
  auto r = it->second.try_send(std::move(msg));
  if (r) return TrySendOutcome::Sent;
  // The kind is read before the error's value is moved back into msg, which the call above had
  // taken.
  const bool full = r.error().kind == TrySendErrorKind::Full;
  msg = std::move(r.error().value);
  return full ? TrySendOutcome::Full : TrySendOutcome::Closed;
}

bool ReadOnlyMap::contains(const EndpointId& id) const { return snapshot()->count(id) != 0; }
std::size_t ReadOnlyMap::len() const { return snapshot()->size(); }

std::string ReadOnlyMap::debug() const {
  platform::text::DebugMap m;
  for (const auto& [id, _] : *snapshot()) m.entry(id.debug(), "Sender { .. }");
  return "ReadOnlyMap(" + m.finish() + ")";
}

// Copy, change and store are separate steps, so two writers at once could lose a change: this
// needs a single writer. The release store pairs with the acquire load in snapshot.
void RemoteActors::insert(const EndpointId& id, ActorInbox inbox) {
  auto next = std::make_shared<ActorTable>(*snapshot());
  next->insert_or_assign(id, std::move(inbox));
  cell_->current.store(std::move(next), std::memory_order_release);
}

void RemoteActors::remove(const EndpointId& id) {
  auto next = std::make_shared<ActorTable>(*snapshot());
  next->erase(id);
  cell_->current.store(std::move(next), std::memory_order_release);
}

}  // namespace corvane::socket::remote_map

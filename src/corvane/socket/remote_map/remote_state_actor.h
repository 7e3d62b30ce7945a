#pragma once
// The remote-state actor's stand-in: the least actor that keeps a remote's known paths and sends its
// datagrams on them, until the full remote state (connections, path selection, hole punching)
// replaces it.
//
// Its loop waits, in this fixed order, for: the shutdown token ("actor cancelled"), the inbox, the
// end of one of its connections, the socket's direct addresses (their disconnection stops it; a
// change does nothing more here), the running address lookup, and the idle timer (60 s; moved on
// while a connection is tracked or a resolve request waits; "idle timeout expired and still idle:
// terminate actor"). Initial messages (an actor restarted with leftovers) are handled first. When it
// stops it closes its inbox and hands back what is still queued, in order ("actor terminating").
// The map runs it inside the span "RemoteStateActor" {remote}.
//
// Messages: ResolveRemote merges the given addresses into the known paths and succeeds at once when
// one is known; otherwise it waits for one lookup through the address-lookup services (its first
// item's addresses, or its error: "No address lookup configured" while no service exists).
// AddConnection keeps a weak handle of the connection and watches its end; while no path is selected
// it selects the known path the connection's latest datagram on path 0 came from (the address that
// answered the handshake), registers path 0 in the connection's path watcher and answers with it.
// The selection is dropped when the last connection ends. SendDatagram goes to the selected path
// only, or without one to every known path but the socket's own direct addresses ("Cannot send
// datagrams: No paths to remote endpoint known" when none is known). RemoteInfo lists the known
// paths. NetworkChange pings every registered path of every live connection ("failed to ping path").
//
// Not here (the full remote state brings it): paths other than path 0, reselection, hole punching
// (also after a major network change), path events, relay paths opened on a direct connection, the
// connection check ticker; no lookup stream stays open.

#include <memory>
#include <optional>
#include <vector>

#include "corvane/socket/remote_map/remote_map.h"

namespace corvane::socket::remote_map {

inline constexpr std::size_t kRemoteStateInboxCapacity = 16;

// The actor's task body.
platform::async::asio::awaitable<ActorStopped> remote_state_actor_run(
    EndpointId id, ActorContext ctx, std::vector<RemoteStateMessage> initial,
    platform::async::Receiver<RemoteStateMessage> inbox, platform::async::CancellationToken shutdown);

}  // namespace corvane::socket::remote_map

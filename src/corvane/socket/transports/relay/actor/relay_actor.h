#pragma once
// `RelayActor`: the one task per socket that owns the connections to relay servers.
//
// It keeps one `ActiveRelayActor` per relay URL in use (started for the first datagram that needs
// that relay, unless another connection already reaches the destination, and for the home relay),
// routes every outgoing item to one of them, keeps the home relay started and flagged, hands every
// actor the host's current addresses after a major link change, prunes actors whose task ended
// (restarting the home relay's at once) and stops them all within 3 s when it ends.
//
// Each turn is a biased select over: the stop token, finished actor tasks, the inbox, the outgoing
// datagram channel (off while an item waits for room), the item waiting for room (off while none).
// A request or an item is handled to its end before the next turn, under a child of the stop token;
// fan-outs to the actors (home flags, connection checks, route queries) are sends polled together by
// this task, waiting for room. Received datagrams never pass through it: each actor puts them into the
// transport's receive queue.
//
// Log target corvane::socket::transports::relay::actor; each actor runs in the span "active-relay"
// {url}.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane/socket/transports/relay/actor/active_relay_actor.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane_relay/client/relay_client.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/task_set.h"

namespace corvane::socket::transports::relay::actor {

inline constexpr std::size_t kRelayActorInboxCapacity = 256;
inline constexpr std::size_t kRelayDatagramSendCapacity = 256;
inline constexpr std::size_t kRelayDatagramRecvCapacity = 512;
inline constexpr std::size_t kActiveRelayKeyCacheCapacity = 128;
inline constexpr std::chrono::seconds kShutdownRelaysTimeout{3};

using RelayActorRequest = RelayActorMessage;

// Test seams: how an actor dials (`connect`, given the dial settings of its relay; empty: the real
// dial) and the body of its task (`run`; empty: `active_relay_actor_task`).
struct RelayActorHooks {
  std::function<ConnectHook(corvane_relay::client::RelayDialSettings)> connect;
  std::function<boost::asio::awaitable<void>(ActiveRelaySetup)> run;
};

// The relay actor's handle on one active relay actor: the sending ends of its three inboxes.
struct ActiveRelayChannels {
  platform::async::Sender<RouteQuery> priority_inbox;
  platform::async::Sender<ActiveRelayMessage> inbox;
  platform::async::Sender<RelayTransmit> datagram_queue;
};

class RelayActor {
 public:
  // `settings` must hold the secret key; `network` the host's interfaces (null: checks send nothing).
  RelayActor(const RelaySettings& settings, std::shared_ptr<platform::netmon::Network> network,
             platform::async::Sender<RelayRecvDatagram> relay_datagram_recv_queue,
             platform::async::CancellationToken shutdown_token);

  // One item whose actor's queue was full, waiting for room.
  struct PendingSend {
    platform::async::Sender<RelayTransmit> queue;
    RelayTransmit item;
  };

  // See the top of this file. Called on a task of a runtime (the actors are tasks of it).
  boost::asio::awaitable<void> update_home_relay(std::optional<RelayUrl> preferred);
  boost::asio::awaitable<std::optional<PendingSend>> route_transmit(RelayTransmit item);
  ActiveRelayChannels get_or_start_relay(const RelayUrl& url);
  void prune_relays();
  void log_active_relays() const;
  boost::asio::awaitable<void> check_relay_connections();
  boost::asio::awaitable<void> shutdown_relays();
  boost::asio::awaitable<void> handle_request(RelayActorRequest request);

  const platform::async::CancellationToken& shutdown_token() const noexcept { return shutdown_token_; }
  platform::async::TaskSet<void>& relay_tasks() noexcept { return relay_tasks_; }

 private:
  corvane_relay::client::RelayDialSettings dial_settings(const RelayUrl& url) const;

  RelaySettings settings_;
  std::optional<boost::urls::url> proxy_url_;
  platform::async::Clock* clock_;
  std::shared_ptr<platform::netmon::Network> network_;
  platform::async::Sender<RelayRecvDatagram> relay_datagram_recv_queue_;
  std::map<RelayUrl, ActiveRelayChannels> relays_by_url_;
  platform::async::TaskSet<void> relay_tasks_;
  platform::async::CancellationToken shutdown_token_;
};

// The actor's task: turns until its token is cancelled or an input channel closes, then
// `shutdown_relays`. Ends early (and abruptly) only when the task is aborted.
boost::asio::awaitable<void> relay_actor_run(std::unique_ptr<RelayActor> actor,
                                             platform::async::Receiver<RelayActorRequest> inbox,
                                             platform::async::Receiver<RelayTransmit> datagrams);

}  // namespace corvane::socket::transports::relay::actor

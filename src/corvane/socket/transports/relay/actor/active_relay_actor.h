#pragma once
// `ActiveRelayActor`: the connection of one socket to one relay server, as one task.
//
// The task dials within 10 s, redials after a failure with a growing, jittered delay (backoff.h),
// keeps the connection alive with pings (corvane_relay/ping_tracker.h), writes the datagrams queued
// for it in batches of up to 20 (one flush per batch), puts every datagram it receives straight into
// the transport's receive queue without waiting (a full queue drops it), answers which devices it can
// reach, re-checks its local address after a network change, and ends when idle unless it is the
// home relay. It never ends because of failures: it ends when its stop token is cancelled, one of its
// three channels closes, or it stays inactive for 60 s while not the home relay.
//
// The relay is an outside party; what it sends is bounded: the set of reachable devices keeps at most
// 4,096 ids (the oldest insertion goes first), a connection that dies within 10 s of its dial is
// redialled only after the next backoff delay, and a datagram no relay frame can carry is dropped
// with a WARN instead of ending the connection (an item above the frame limit is cut into frames at
// its segment boundaries).
//
// Every wait is a biased select in a fixed order (the inactivity source switched off while this is
// the home relay):
//   dialing:       stop token, route queries, the dial (10 s from the first turn that reaches it),
//                  inbox, drop tick (every 3 s), inactivity
//   backoff delay: the same with the delay in the dial's place
//   connected:     stop token, route queries, ping timeout, ping tick (15 s, first at once, pushed back
//                  by every frame this loop reads), inbox, datagram queue, frames, inactivity
//   one write:     stop token, the 15 s send limit, route queries, the write, ping timeout, frames,
//                  inactivity
// One read of the frame stream at a time serves both the connected loop and a write, so frames are
// served while a write runs; never two writes at once.
//
// Log target corvane::socket::transports::relay::actor; spans "dialing", "connected" and "tx" (the
// relay actor opens "active-relay" {url} around the task); events corvane::_events::relay::connected
// and corvane::_events::relay::home_changed {url, home_relay}.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane/public_key.h"
#include "corvane/relay_url.h"
#include "corvane/socket/metrics.h"
#include "corvane/socket/transports/relay/actor/active_relay_error.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane_relay/client/dial_error.h"
#include "corvane_relay/client/relay_client.h"
#include "corvane_relay/client/relay_conn.h"
#include "corvane_relay/protos/relay_message.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/oneshot.h"

namespace corvane::socket::transports::relay::actor {

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kUndeliverableDatagramTimeout{3};
inline constexpr std::chrono::seconds kRelayInactiveCleanupTime{60};
inline constexpr std::chrono::seconds kRelayPingInterval{15};
inline constexpr std::chrono::seconds kRelaySendTimeout{15};
inline constexpr std::size_t kRelaySendBatch = 20;
// A connection must have been up this long for its loss to reset the backoff and redial at once.
inline constexpr std::chrono::seconds kEstablishedResetAfter{10};
inline constexpr std::size_t kMaxReachableEndpoints = 4096;

inline constexpr std::size_t kPriorityInboxCapacity = 32;
inline constexpr std::size_t kInboxCapacity = 64;
inline constexpr std::size_t kDatagramQueueCapacity = 64;

// One outgoing item: the contents of one transmit for one device through relay `url`.
struct RelayTransmit {
  RelayUrl url;
  EndpointId remote_endpoint_id;
  Datagrams datagrams;
};

// The ordinary inbox. `HomeRelayFlag`: whether this relay is now the home relay. `CheckConnection`:
// the host's current local IP addresses, after a major link change.
struct ActiveRelayMessage {
  struct HomeRelayFlag {
    bool home = false;
  };
  struct CheckConnection {
    std::vector<boost::asio::ip::address> local_ips;
  };
  std::variant<HomeRelayFlag, CheckConnection> value;
};

// Whether this relay's connection can reach `endpoint_id` (false while not connected).
struct RouteQuery {
  EndpointId endpoint_id;
  platform::async::OneshotSender<bool> reply;
};

// The connected relay client as the actor drives it: a frame stream and a frame sink over one
// connection. The actor awaits at most one `next` and at most one `flush`/`close` at a time, may await
// them concurrently, and calls `start_send` only outside a pending `flush`. Every operation resumes on
// the caller's executor; a cancelled one loses what it was doing (the connection is then dropped).
class RelayClientConnection {
 public:
  virtual ~RelayClientConnection() = default;
  virtual boost::asio::awaitable<corvane_relay::client::RelayRecvItem> next() = 0;
  // Queues one frame, unflushed.
  virtual corvane_relay::client::RelaySendResult start_send(const corvane_relay::protos::ClientToRelayMessage& msg) = 0;
  virtual boost::asio::awaitable<corvane_relay::client::RelaySendResult> flush() = 0;
  virtual boost::asio::awaitable<corvane_relay::client::RelaySendResult> close() = 0;
};

// `conn` driven through its two halves.
std::shared_ptr<RelayClientConnection> relay_client_connection(corvane_relay::client::RelayConn conn);

// What a successful dial yields: the connection and the local address of its TCP stream, if read.
struct ConnectedRelay {
  std::shared_ptr<RelayClientConnection> conn;
  std::optional<boost::asio::ip::tcp::endpoint> local_addr;
};

using ConnectResult = platform::error::Result<ConnectedRelay, corvane_relay::client::RelayClientConnectError>;
// One dial of the relay. Called afresh for every attempt; the actor bounds it to 10 s and cancels it
// when the limit passes or the actor stops.
using ConnectHook = std::function<boost::asio::awaitable<ConnectResult>()>;

// The real dial: `relay_client_connect` with a copy of `settings` for every attempt. `clock` must
// outlive the hook.
ConnectHook relay_connect_hook(corvane_relay::client::RelayDialSettings settings,
                               platform::async::Clock& clock = platform::async::Clock::real());

// Everything one actor is built from. The relay actor keeps the sending ends of the three inboxes.
struct ActiveRelaySetup {
  RelayUrl url;
  ConnectHook connect;
  platform::async::Receiver<RouteQuery> priority_inbox;
  platform::async::Receiver<ActiveRelayMessage> inbox;
  platform::async::Receiver<RelayTransmit> datagram_queue;
  platform::async::Sender<RelayRecvDatagram> relay_datagram_recv_queue;
  platform::async::CancellationToken cancel_token;
  HomeRelayWatch home_relay;
  std::shared_ptr<Metrics> metrics;
  // Must outlive the task.
  platform::async::Clock* clock = &platform::async::Clock::real();
};

// The task body: connection attempts until one ends the actor. Logs "exiting" at its end; the three
// receivers are dropped with it. Resumes on the caller's executor; cancelling the coroutine abandons
// whatever it waits on (the stop token is the orderly way).
boost::asio::awaitable<void> active_relay_actor_task(ActiveRelaySetup setup);

}  // namespace corvane::socket::transports::relay::actor

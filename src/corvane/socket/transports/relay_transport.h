#pragma once
// The socket's view of a relay transport: receiving what the relay actor queued, a sender per
// `TransportsSender` over the transport's bounded datagram channel, the home relay it publishes, and
// the inbox of its relay actor (for the socket's notices after reports and link changes).
//
// Receiving follows the adapter's shape (transport_io.h): `try_recv` hands the next queued
// `RelayRecvDatagram` to the buffer, a batch larger than the buffer over several calls in whole
// segments (a datagram or segment that does not fit is dropped with a WARN and the call reports ready
// with nothing), sets the metadata's length and stride, clears ECN and the destination IP and writes
// `info` (remote: the relay path, local: none); with nothing queued it is pending; once the queue is
// closed it fails with NotConnected "connection closed".
//
// `RelayTransport::create` builds the real one (relay/relay_transport.h): the relay actor's task and
// the channels between it and the socket.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include <atomic>
#include <functional>

#include "corvane_dns/dns/dns_resolver.h"
#include "corvane/net_report/report.h"
#include "corvane/public_key.h"
#include "corvane/relay_map.h"
#include "corvane/relay_tls_config.h"
#include "corvane/relay_url.h"
#include "corvane/secret_key.h"
#include "corvane/socket/metrics.h"
#include "platform/async/cancellation_token.h"
#include "corvane/socket/transports/transport_io.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/watchable.h"
#include "platform/netmon/network.h"

namespace corvane::socket::transports {

// The connection state of the home relay.
struct RelayState {
  enum class Kind : std::uint8_t { Connecting, Connected, Disconnected };
  Kind kind = Kind::Connecting;
  // For Disconnected: the failed attempt's error (shared; compared by identity).
  std::shared_ptr<const platform::error::Error> last_error;

  std::string debug() const;
  friend bool operator==(const RelayState&, const RelayState&) = default;
};

struct RelayStatus {
  RelayUrl url;
  RelayState state;
  // "RelayStatus { url: RelayUrl(..), state: Connected }".
  std::string debug() const;
  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// The socket's watchable home relay, shared with every relay transport (its `my_relay`).
using HomeRelayWatch = platform::async::Watchable<std::optional<RelayStatus>>;

// What the socket tells a relay actor. `NetworkReport`: a copy of every new report (the actor takes
// its home relay from `preferred_relay`). `RecheckAfterRebind`: sent right after the sockets were
// rebound on a major link change. `RecheckConnections`: sent after the rebind outcome was logged.
struct RelayActorMessage {
  struct NetworkReport {
    net_report::Report report;
  };
  struct RecheckAfterRebind {};
  struct RecheckConnections {};
  std::variant<NetworkReport, RecheckAfterRebind, RecheckConnections> value;

  // "NetworkReport(..)", "RecheckAfterRebind", "RecheckConnections".
  std::string debug() const;
};

using RelayActorSender = platform::async::Sender<RelayActorMessage>;

// Puts `msg` into a relay actor's inbox without waiting: a closed inbox logs "unable to send to relay
// actor, already closed", a full one "dropping message for relay actor, channel is full"; either way
// the message is dropped.
void send_to_relay_actor(const RelayActorSender& inbox, RelayActorMessage msg);

// One item a relay transport queued for receiving.
struct RelayRecvDatagram {
  RelayUrl url;     // the relay server it came through
  EndpointId src;   // the sending device
  Datagrams datagrams;
};

// A `TransportsSender`'s handle on one relay transport's bounded datagram channel.
class RelaySender {
 public:
  virtual ~RelaySender() = default;
  virtual std::string debug() const { return "RelaySender"; }
  // Offers the transmit for device `endpoint_id` via relay `url`: done when a slot was reserved and
  // the item (destination, URL, Datagrams with ECN, segment size and a copy of the contents) put in;
  // ConnectionReset "channel to actor is closed" once the channel is closed; pending when it is
  // full (then `waker`, if given, runs once it has room).
  virtual PollSend poll_send(const Waker* waker, const RelayUrl& url, const EndpointId& endpoint_id,
                             const Transmit& transmit) = 0;
  // A fresh, idle handle on the same channel.
  virtual std::unique_ptr<RelaySender> clone() const = 0;
};

struct RelaySettings;

class RelayTransport {
 public:
  virtual ~RelayTransport() = default;
  virtual std::string debug() const { return "RelayTransport"; }

  virtual EndpointId my_endpoint_id() const = 0;
  // The home relay this transport publishes (the socket's HomeRelayWatch).
  virtual HomeRelayWatch my_relay() const = 0;

  // See above. Buffer: the one receive buffer of the call.
  virtual PollRecv try_recv(std::span<std::uint8_t> buffer, RecvMeta& meta, RecvInfo& info) = 0;
  // Runs `waker` once when try_recv may deliver (spurious calls allowed).
  virtual void notify_readable(const Waker& waker) = 0;
  virtual void stop_notifications() = 0;

  // A fresh sender on this transport's datagram channel.
  virtual std::unique_ptr<RelaySender> create_sender() const = 0;
  // A clone of the relay actor's inbox sender.
  virtual RelayActorSender actor_sender() const = 0;

  // The transport of one relay entry: its channels and its relay actor, a task on the current runtime
  // under a child of `token` that ends when the transport is dropped. Called on a task of the runtime.
  static std::unique_ptr<RelayTransport> create(const RelaySettings& settings,
                                                platform::async::CancellationToken token);
};

namespace relay::actor {
struct RelayActorHooks;
}

// Builds the relay transport of a relay entry; empty: `RelayTransport::create`.
using RelayTransportFactory =
    std::function<std::unique_ptr<RelayTransport>(const RelaySettings& settings, platform::async::CancellationToken token)>;

struct RelaySettings {
  RelayTlsConfig tls_config;
  std::optional<std::string> proxy_url;
  HomeRelayWatch my_relay;  // created empty by the start
  corvane_dns::dns::DnsResolver dns_resolver;
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>();
  RelayMap relay_map;
  std::optional<SecretKey> secret_key;
  RelayTransportFactory factory;
  // The host's interfaces for the relay actor's connection checks; null: the kernel's, opened by
  // `create` on its thread (so in that thread's network namespace).
  std::shared_ptr<platform::netmon::Network> network;
  // The relay actors' timers; null: the real clock. Must outlive the transport's tasks.
  platform::async::Clock* clock = nullptr;
  // Test seam: how the relay actor dials and runs its per-relay actors; null: for real.
  std::shared_ptr<const relay::actor::RelayActorHooks> actor_hooks;
};

}  // namespace corvane::socket::transports

#pragma once
// `Transports`: every bound transport of the socket (IP sockets, relay transports, custom
// transports) and the receive state of the adapter; `bind_sockets`, which builds it from the
// endpoint's transport configuration; and `TransportHandles`, what the socket actor keeps of it for
// rebinding and for telling the relay actors about changes.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "corvane/relay_map.h"
#include "corvane/socket/metrics.h"
#include "corvane/socket/transports/custom_transport.h"
#include "corvane/socket/transports/ip/ip_transport.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane/socket/transports/transports_sender.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/watchable.h"

namespace corvane::socket::transports {

// One entry of the endpoint's transport configuration list.
struct TransportConfigEntry {
  struct Relay {
    RelayMap relay_map;
  };
  struct Custom {
    std::shared_ptr<CustomTransportFactory> factory;
  };
  std::variant<ip::IpTransportConfig, Relay, Custom> value;
};

// What the socket actor keeps for rebinding (the IPv4 transports first, then the IPv6 ones, each in
// list order) and one inbox sender per relay transport's relay actor.
struct TransportHandles {
  std::vector<ip::RebindHandle> ip;
  std::vector<RelayActorSender> relay;
};

struct Transports {
  ip::IpTransports ip;
  std::vector<std::unique_ptr<RelayTransport>> relay;
  std::vector<std::unique_ptr<CustomTransport>> custom;
  // Receive state of the adapter.
  std::uint64_t poll_recv_counter = 0;
  std::array<RecvInfo, 1> recv_infos{};
  std::uint64_t consecutive_total_recv_failures = 0;

  TransportHandles rebind_handles() const;

  // The configured bind addresses (configured address and port, IPv6 with the scope id) of the IPv4
  // transports, then the IPv6 ones: what was asked for, so port 0 and unspecified addresses stay.
  std::vector<platform::udp::Endpoint> ip_local_addrs() const;

  // A watcher of the transports' own addresses, in this order: every IPv4 transport's bound
  // address, every IPv6 one's, one Relay (home relay, own id) per relay transport that has a home
  // relay, every custom transport's address. Has seen the current value.
  platform::async::Watcher<std::vector<PathAddr>> local_addrs_watch() const;
  // The current value of that list.
  std::vector<PathAddr> local_addrs() const { return local_addrs_watch().get(); }
  // A watcher of the first relay transport's home relay that has one.
  platform::async::Watcher<std::optional<RelayUrl>> home_relay_watch() const;
  // The relay statuses, one entry per relay transport in list order (empty until that relay
  // reports); any change wakes the reader; disconnected once a transport's status is gone. With no
  // relay transport the list is empty and never changes.
  platform::async::Watcher<std::vector<std::optional<RelayStatus>>> relay_status_watch() const;

  // A sender over all transports (see Transport::create_sender for max_transmit_segments).
  TransportsSender create_sender() const;

  std::string debug() const;
};

// Binds the configuration: every Ip entry in order (a failure of a required one, or two bound
// defaults of one family, releases everything and fails; other failures are logged and skipped),
// sorts each family by prefix length (longest first, stable), notes the defaults, then builds a
// relay transport per Relay entry through `relay_settings.factory` (`RelayTransport::create` without one) and
// binds every Custom entry (a failure releases everything and fails).
// Errors: the failing IP or custom bind's; Other "can only have a single IPv4 default transport" /
// "... IPv6 ...".
platform::error::Result<Transports, platform::error::IoError> bind_sockets(
    const std::vector<TransportConfigEntry>& configs, const RelaySettings& relay_settings,
    std::shared_ptr<Metrics> metrics, platform::async::CancellationToken token);

}  // namespace corvane::socket::transports

#pragma once
// The `Socket`: the shared record behind every endpoint. It holds the device's addressing state
// (direct addresses, local addresses, home relay, the latest network report), the mapped-address
// tables, the address-lookup services, the relay TLS configuration, the metrics and the shutdown
// state. The endpoint, the QUIC datagram adapter, the socket actor and several tasks hold it shared.
//
// The start that builds it, and `SocketHandle`, what the start returns to the endpoint, come with
// the socket start. The span of that start is not kept here: spans are tied to a thread's stack.
//
// Thread-safety: every field is safe to read and write from any task as its own type says
// (watchables, locked cells, atomics, the tables' own locks).

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvane/address_lookup/address_lookup_services.h"
#include "corvane_dns/dns/dns_resolver.h"
#include "corvane/endpoint_hooks.h"
#include "corvane/net_report/report.h"
#include "corvane/relay_map.h"
#include "corvane/relay_tls_config.h"
#include "corvane/socket/direct_addr.h"
#include "corvane/socket/mapped_addrs/addr_map.h"
#include "corvane/socket/metrics.h"
#include "corvane/socket/remote_map/remote_actors.h"
#include "corvane/socket/transports/path_addr.h"
#include "corvane/socket/transports/relay_transport.h"
#include "corvane/socket_addr.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/watchable.h"

namespace corvane::socket {

// A value behind a reader-writer lock, shared by copies.
template <class T>
class SharedRw {
 public:
  SharedRw() : cell_(std::make_shared<Cell>()) {}
  explicit SharedRw(T v) : SharedRw() { cell_->value = std::move(v); }
  T get() const {
    std::shared_lock lock(cell_->mu);
    return cell_->value;
  }
  void set(T v) {
    T old;  // destroyed outside the lock
    {
      std::unique_lock lock(cell_->mu);
      old = std::exchange(cell_->value, std::move(v));
    }
  }
  // Runs `f(const T&)` under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(cell_->mu);
    return f(static_cast<const T&>(cell_->value));
  }

 private:
  struct Cell {
    mutable std::shared_mutex mu;
    T value{};
  };
  std::shared_ptr<Cell> cell_;
};

// When closing began (`at_close_start`), when the QUIC endpoint has closed (`at_endpoint_closed`),
// and whether the socket is closed: then receiving is pending for good and sending fails.
struct ShutdownState {
  platform::async::CancellationToken at_close_start;
  platform::async::CancellationToken at_endpoint_closed;
  std::atomic<bool> closed{false};

  bool is_closed() const noexcept { return closed.load(std::memory_order_acquire); }
  std::string debug() const;
};

// The latest network report (none until the first) with the reason of the run that stored it.
struct NetReportSlot {
  std::optional<net_report::Report> report;
  net_report::UpdateReason reason = net_report::UpdateReason::None;
  friend bool operator==(const NetReportSlot&, const NetReportSlot&) = default;
};

class Socket {
 public:
  // `local_addrs_watch` and `home_relay_watch` follow the bound transports
  // (`Transports::local_addrs_watch` and `home_relay_watch`).
  Socket(remote_map::ReadOnlyMap remote_actors, mapped_addrs::MappedAddrs mapped_addrs,
         platform::async::Watcher<std::vector<transports::PathAddr>> local_addrs_watch,
         platform::async::Watcher<std::optional<RelayUrl>> home_relay_watch)
      : remote_actors(std::move(remote_actors)),
        mapped_addrs(std::move(mapped_addrs)),
        local_addrs_watch(std::move(local_addrs_watch)),
        home_relay_watch(std::move(home_relay_watch)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Fields in declaration order (the debug order).
  remote_map::ReadOnlyMap remote_actors;  // written only by the remote map
  ShutdownState shutdown;
  DiscoveredDirectAddrs direct_addrs;
  platform::async::Watchable<NetReportSlot> net_report;
  std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
  mapped_addrs::MappedAddrs mapped_addrs;
  platform::async::Watcher<std::vector<transports::PathAddr>> local_addrs_watch;
  platform::async::Watcher<std::optional<RelayUrl>> home_relay_watch;
  // The configured bind addresses of the bound IP transports, IPv4 first (port 0 stays 0).
  std::vector<platform::udp::Endpoint> ip_bind_addrs;
  corvane_dns::dns::DnsResolver dns_resolver;
  RelayMap relay_map;
  address_lookup::AddressLookupServices address_lookup;
  SharedRw<std::optional<address_lookup::UserData>> address_lookup_user_data;
  SharedRw<std::set<SocketAddr>> configured_addrs;
  RelayTlsConfig tls_config;  // never printed
  EndpointMetrics metrics;
  EndpointHooksList hooks;
  // The relay transports' statuses (`Transports::relay_status_watch`; set by the start, empty
  // without relay transports). Not part of the debug text. Copy it for a watcher of one's own.
  platform::async::Watcher<std::vector<std::optional<transports::RelayStatus>>> relay_status_watch =
      platform::async::join(std::vector<platform::async::Watcher<std::optional<transports::RelayStatus>>>{});

  // A copy of the transports' own addresses now (IP, relay with the own id, custom; in transport
  // order).
  std::vector<transports::PathAddr> local_addrs_snapshot() const { return local_addrs_watch.get(); }

  // Publishes the device's addressing to the address-lookup services: the direct addresses (in set
  // order), then the home relay (the first relay entry of the local addresses) last, and the user
  // data. Nothing is published when there is no home relay, no direct address and no user data.
  // Every call publishes (the services tell repeats apart).
  void publish_my_addr() const;

  // "Socket { remote_actors: ReadOnlyMap(..), shutdown: .., .. }" (the TLS configuration as "..").
  std::string debug() const;
};

}  // namespace corvane::socket

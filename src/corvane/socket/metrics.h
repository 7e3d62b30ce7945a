#pragma once
// The endpoint's counters: the socket's `Metrics` (31 counters) and the network report's
// `NetReportMetrics` (4), both debug-named "Metrics", held together in `EndpointMetrics`.
//
// Every counter is an unsigned 64-bit value that only grows, by atomic (relaxed) additions from any
// thread; readers see each counter on its own, not a consistent snapshot of all.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::socket {

struct Counter {
  std::atomic<std::uint64_t> value{0};
  void inc(std::uint64_t n = 1) noexcept { value.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t get() const noexcept { return value.load(std::memory_order_relaxed); }
};

// In declaration order, which is also the debug order.
struct Metrics {
  Counter update_direct_addrs;
  Counter send_ipv4;
  Counter send_ipv6;
  Counter send_relay;
  Counter recv_data_relay;
  Counter recv_data_custom;
  Counter recv_data_ipv4;
  Counter recv_data_ipv6;
  Counter recv_datagrams;
  Counter recv_gro_datagrams;
  Counter relay_home_change;
  Counter holepunch_attempts;
  Counter paths_direct;
  Counter paths_relay;
  Counter paths_custom;
  Counter num_conns_direct;
  Counter num_conns_opened;
  Counter num_conns_closed;
  Counter transport_ip_paths_added;
  Counter transport_ip_paths_removed;
  Counter transport_relay_paths_added;
  Counter transport_relay_paths_removed;
  Counter transport_custom_paths_added;
  Counter transport_custom_paths_removed;
  Counter actor_tick_main;
  Counter actor_tick_msg;
  Counter actor_tick_re_stun;
  Counter actor_tick_portmap_changed;
  Counter actor_tick_direct_addr_heartbeat;  // nothing increments it
  Counter actor_link_change;
  Counter actor_tick_other;

  // "Metrics { update_direct_addrs: 0, .. }" with all 31 counters.
  std::string debug() const;
};

struct NetReportMetrics {
  Counter reports;
  Counter reports_full;
  Counter portmap_attempts;
  Counter portmap_external_address_updated;

  std::string debug() const;
};

struct EndpointMetrics {
  std::shared_ptr<Metrics> socket = std::make_shared<Metrics>();
  std::shared_ptr<NetReportMetrics> net_report = std::make_shared<NetReportMetrics>();
};

}  // namespace corvane::socket

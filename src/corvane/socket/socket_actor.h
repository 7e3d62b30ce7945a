#pragma once
// The socket actor: the one place where the socket reacts to the world. Each turn of its loop waits
// for one of ten inputs and handles it to completion before the next turn starts, so its state needs
// no lock:
//
//   0 the shutdown token            5 a report task's `report_done` notice
//   1 the inbox (ActorMessage)      6 the port mapper's external address
//   2 the periodic report timer     7 the network monitor's state (link changes)
//   3 the transports' own addresses 8 the remote map's actor tasks ending
//   4 the socket's `net_report`     9 the no-default-route retry deadline
//
// The wait starts at a random input on every turn (the 32-bit draw times 10, shifted right by 32) and
// goes on in index order; the first ready input wins. Inputs 1 and 6 are switched off for good once
// they reported closed. Inputs 3, 4, 5 and 7 live as long as the actor: it holds the transports'
// address watches, the socket, a `report_done` sender and the monitor, so they cannot close while it
// runs (their closed branches only log). The loop yields to the executor every `kTurnsPerYield`
// turns, so it never holds a worker for long.
//
// Around the loop: link changes (rebinding, relay-actor notices, the DNS reset, the network-change
// hint to QUIC and the notice to every remote-state actor, deferred while there is no default
// route), the direct addresses (`collect_direct_addrs`) and the scheduling of network reports (one
// run at a time; a request during a run waits, and only the latest one).
//
// The port mapper (when port mapping is on) is asked for a mapping by every report run with a
// non-empty relay map, deactivated by a run that finds the socket shutting down, and told the new
// port when a rebind moved the first IPv4 socket to another one; it lives as long as the actor.
//
// Not here yet: the relay actors (their inboxes get the notices), the network report's own client
// (behind `NetReportClient`).
//
// Threads: the loop runs on one task; other tasks reach it only through the inbox, `report_done` and
// the watched values.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <variant>

#include "corvane/net_report/net_report_client.h"
#include "corvane/socket/hint.h"
#include "corvane/socket/remote_map/remote_map_handle.h"
#include "corvane/socket/socket.h"
#include "corvane/socket/transports/transports.h"
#include "platform/async/channel.h"
#include "platform/async/clock.h"
#include "platform/async/interval.h"
#include "platform/async/oneshot.h"
#include "platform/async/watchable.h"
#include "platform/netmon/monitor.h"
#include "platform/portmap/client.h"

namespace corvane::socket {

// What the endpoint sends the socket actor.
struct ActorMessage {
  struct NetworkChange {};
  struct RelayMapChange {};
  struct ResolveRemote {
    EndpointAddr addr;
    platform::async::OneshotSender<remote_map::ResolveReply> reply;
  };
  struct AddConnection {
    EndpointId id;
    platform::quic::driver::Connection connection;
    platform::async::OneshotSender<std::shared_ptr<remote_map::PathWatcher>> reply;
  };
  struct DirectAddrRefresh {};
  std::variant<NetworkChange, RelayMapChange, ResolveRemote, AddConnection, DirectAddrRefresh> value;

  // "NetworkChange", "RelayMapChange", "ResolveRemote(..)", "AddConnection(..)", "DirectAddrRefresh".
  std::string debug() const;
};

// The inbox holds this many messages; senders wait beyond.
inline constexpr std::size_t kActorInboxCapacity = 256;
// `report_done` holds this many notices.
inline constexpr std::size_t kReportDoneCapacity = 8;
// Turns after which the loop yields to the executor once.
inline constexpr int kTurnsPerYield = 32;

// The input a turn starts polling at, from a 32-bit random draw.
inline std::size_t select_start(std::uint32_t draw) noexcept {
  return static_cast<std::size_t>((static_cast<std::uint64_t>(draw) * 10) >> 32);
}

// The port mapper's external IPv4 socket address, when one is mapped.
using PortmapWatch = platform::async::Watcher<std::optional<platform::udp::Endpoint>>;

class SocketActor {
 public:
  struct Parts {
    std::shared_ptr<Socket> socket;
    std::shared_ptr<remote_map::RemoteMapHandle> remote_map;
    std::shared_ptr<platform::netmon::Monitor> monitor;
    transports::TransportHandles handles;
    // The port mapper's watch; none: port mapping is off and a watch that never changes stands in.
    std::optional<PortmapWatch> portmap;
    // The port mapper itself (null: port mapping is off). Released before `monitor`, whose gateway
    // it reads.
    std::shared_ptr<platform::portmap::Client> port_mapper;
    // Hands QUIC the network-change hint (the endpoint's network-change operation); may be empty.
    std::function<void(const Hint&)> quic_network_change;
    std::shared_ptr<net_report::NetReportClientLock> net_report_client;
    platform::async::Clock* clock = nullptr;  // null: the real clock
    // The actor's random source (the select's start, the report timer's period); null: seeded anew.
    std::function<std::uint32_t()> random;
  };

  explicit SocketActor(Parts parts);
  SocketActor(const SocketActor&) = delete;
  SocketActor& operator=(const SocketActor&) = delete;

  // The loop: runs until `shutdown` is cancelled. Must run on a task of a runtime (report tasks are
  // spawned on it). `local_addrs` is the watcher of the transports' own addresses.
  static platform::async::asio::awaitable<void> run(
      std::unique_ptr<SocketActor> actor, platform::async::Watcher<std::vector<transports::PathAddr>> local_addrs,
      platform::async::Receiver<ActorMessage> inbox, platform::async::CancellationToken shutdown);

  // --- The operations of one turn, public for the socket start and for tests.

  // Works out the direct addresses from every source and stores them; on a change logs them and
  // publishes the device's addressing.
  void collect_direct_addrs(const std::optional<net_report::Report>& report);
  // A new report timer with a period drawn from 20 to 26 s, first tick after that or at once.
  platform::async::Interval schedule_report_timer(bool first_tick_now);
  void start_net_report(net_report::UpdateReason reason);
  void handle_link_change(bool is_major);
  bool network_has_ip_connectivity() const;

  // Read access for tests and the start.
  const std::optional<platform::async::Clock::TimePoint>& no_route_deadline() const noexcept { return no_route_deadline_; }
  std::optional<net_report::UpdateReason> pending_reason() const;
  // The current report timer, and (the start) replacing it.
  platform::async::Interval& report_timer() noexcept { return report_timer_; }
  void set_report_timer(platform::async::Interval timer) { report_timer_ = std::move(timer); }

 private:
  struct Inputs;
  struct Turn {
    bool stop = false;
    std::optional<ActorMessage> message;  // to forward, awaiting what it awaits
  };
  // Handles the winning input of a turn (what does not wait).
  Turn take(std::optional<std::size_t> winner, Inputs& in);
  std::uint32_t draw();
  platform::async::asio::awaitable<void> forward(ActorMessage msg);
  void handle_portmap_change();
  void handle_net_report_report(std::optional<net_report::Report> report);
  void run_pending_direct_addr_update(bool have_v4, bool have_v6);
  void run_direct_addr_update(net_report::UpdateReason reason, bool have_v4, bool have_v6,
                              net_report::NetReportClientLock::Guard lock);
  void no_route_retry();
  void refresh_local_addrs(bool is_major);

  Parts p_;
  platform::async::Clock* clock_;
  std::mt19937_64 rng_;
  platform::async::Interval report_timer_;
  // No-default-route retry state.
  std::optional<platform::async::Clock::TimePoint> no_route_deadline_;
  platform::async::Clock::Duration no_route_backoff_{};
  platform::async::Clock::TimePoint no_route_since_{};
  bool pending_is_major_ = false;
  // Report scheduling.
  std::pair<platform::async::Sender<std::monostate>, platform::async::Receiver<std::monostate>> report_done_;
  platform::async::CancellationToken update_shutdown_;
  std::uint8_t pending_reason_ = net_report::kNoUpdateReason;
  // Stands in for the port mapper's watch when there is none (never changes while the actor lives).
  platform::async::Watchable<std::optional<platform::udp::Endpoint>> no_portmap_;
  PortmapWatch portmap_;
  platform::netmon::State current_netmon_state_;
};

}  // namespace corvane::socket

#pragma once
// The network-interface monitor: the machine's current network `State`, a watcher that yields each
// new state, and a request to read the network again now.
//
//   auto monitor = (co_await Monitor::create(rt)).value();
//   auto watcher = monitor.watcher();
//   State current = monitor.current();
//   while (co_await watcher.changed()) {
//     State next = watcher.borrow_and_update();
//     if (is_major(current, next)) rebind();
//     current = next;
//   }
//
// How it follows the network: a burst of change notices leads to one read once the notices have
// been quiet for `Options::quiet_interval` (after ten intervals at the latest, should they never
// stop), so a burst yields one new state, or a few when it outlasts a read. A read equal to the last
// published state publishes nothing. A read that fails keeps the last state and is tried again after
// a growing delay (read_schedule.h has the timings). The monitor never blocks a runtime worker: reads
// run on the blocking pool.
//
// Ownership and threads: the monitor owns one task on the runtime it was created on (and the network
// it watches its own tasks); destroying the monitor ends them, its watchers then report the end. The
// runtime and the clock must outlive the monitor. `current`, `watcher` and `default_route` may be
// called from any thread; `network_change` from any coroutine.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/async/watch.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/netmon/network.h"
#include "platform/netmon/state.h"

namespace platform::netmon {

struct DefaultRoute {
  std::string interface;                                  // the default route's interface
  std::optional<boost::asio::ip::address_v4> gateway_v4;  // the IPv4 default route's gateway
  bool operator==(const DefaultRoute&) const = default;
};

struct MonitorOptions {
  async::Clock* clock = nullptr;  // null: the real clock
  std::chrono::milliseconds quiet_interval{100};
};

class Monitor {
 public:
  using Options = MonitorOptions;

  // A monitor of the kernel's network in the calling thread's network namespace (see
  // netlink_network.h). Opens and subscribes the notification socket, reads the state once (a read
  // that fails gives an empty state, read again later), then starts the monitor's task. Resumes on
  // the caller's executor after the read, which runs on `rt`'s blocking pool. Cancelling it releases
  // what was made.
  // Errors: the subscription to the kernel's notifications failed (the system's error).
  static async::asio::awaitable<error::Result<Monitor, error::IoError>> create(async::Runtime& rt,
                                                                               Options options = {});

  // The same over any network (a `NetlinkNetwork` opened with test hooks, or a test's script): starts
  // its notices, then reads and starts as above.
  // Errors: those of `network->watch`.
  static async::asio::awaitable<error::Result<Monitor, error::IoError>> create(async::Runtime& rt,
                                                                               std::shared_ptr<Network> network,
                                                                               Options options = {});

  Monitor(Monitor&&) noexcept;
  Monitor& operator=(Monitor&&) noexcept;
  ~Monitor();

  // The state last published.
  State current() const;

  // A watcher that has seen the current state: its `changed()` yields each later state (only states
  // that differ from the one before; a slow watcher may skip to the newest) and ends with false once
  // the monitor is gone.
  async::WatchReceiver<State> watcher() const;

  // Asks the monitor to read the network again now, whatever its notices said: what changed behind
  // them is published like any change (nothing, when nothing did). Waits while the request queue
  // (8 requests) is full; completes once the request is queued, before the read. Resumes on the
  // caller's executor. Cancelled, it queues nothing.
  // Errors: BrokenPipe, the monitor's task has ended (its runtime is shutting down).
  async::asio::awaitable<error::Result<void, error::IoError>> network_change() const;

  // The default route of the current state.
  // Errors: NotFound "no default route", when the state has none.
  error::Result<DefaultRoute, error::IoError> default_route() const;

 private:
  struct Impl;
  explicit Monitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::netmon

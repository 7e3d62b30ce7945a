/*
 * Follows the network with one task: it waits for a read request, a change notice or a due time,
 * reads on the blocking pool and publishes the state when it differs from the last. Creation
 * starts the notices before the first read, so a change that falls between the two still leads to
 * another read. The handle and the task share the published state, and requests reach the task
 * through a bounded queue. Destroying the handle stops the notices and aborts the task.
 */
#include "platform/netmon/monitor.h"

#include <algorithm>
#include <utility>

#include "platform/async/channel.h"
#include "platform/async/join_handle.h"
#include "platform/async/select.h"
#include "platform/async/spawn_blocking.h"
#include "platform/log/log.h"
#include "platform/netmon/netlink_network.h"
#include "platform/netmon/read_schedule.h"

namespace platform::netmon {

namespace asio = boost::asio;

using error::IoError;
using error::IoKind;
using error::Result;

namespace {

constexpr const char* kMonitorTarget = "platform::netmon";
constexpr std::size_t kRequestQueue = 8;

struct Request {};

// The published state; shared by the monitor's handle and its task.
struct Published {
  explicit Published(State initial) : tx(async::watch<State>(std::move(initial)).first) {}
  async::WatchSender<State> tx;
};

struct TaskArgs {
  async::Runtime* rt;
  async::Clock* clock;
  std::chrono::milliseconds quiet;
  std::shared_ptr<Network> network;
  std::shared_ptr<Published> out;
  bool first_read_failed;
};

asio::awaitable<void> run(TaskArgs a, async::Receiver<Request> requests, async::Receiver<std::monostate> changes,
                          async::Sender<std::monostate> keep_changes_open) {
  (void)keep_changes_open;  // held so that `changes` ends only with this task
  async::Clock& clock = *a.clock;
  ReadSchedule schedule(a.quiet);
  // Enters the failed first read as a failure, so a retry falls due even if no notice ever
  // arrives.
  if (a.first_read_failed) schedule.read_failed(clock.now());

  for (;;) {
    std::size_t which = 0;
    bool request = false;
    // With nothing due, the task waits for requests and notices alone. Index 2, the deadline, can
    // come from the first branch only; it matches neither test below and so goes straight on to
    // the read.
    if (auto due = schedule.due()) {
      async::Deadline at(clock, *due);
      auto r = co_await async::select(requests, changes, at);
      which = r.index();
      if (which == 0) request = std::get<0>(r).has_value();
    } else {
      auto r = co_await async::select(requests, changes);
      which = r.index();
      if (which == 0) request = std::get<0>(r).has_value();
    }
    if (which == 0) {
      if (!request) co_return;  // the monitor is gone
      // Requests that have queued up by now are all answered by the one read that follows, since
      // it starts after they were made.
      while (requests.try_recv()) {
      }
    } else if (which == 1) {
      // A notice is just recorded here; the read comes once the schedule's due time has passed.
      schedule.notice(clock.now());
      continue;
    }

    schedule.read_started();
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto job = async::spawn_blocking(*a.rt, [network = a.network] { return network->read(); });
    // Notices and requests that arrive during the read wait in their channels for the next round,
    // so none is taken as settled by a read that began before it.
    auto read = co_await std::move(job);
    if (!read) {
      schedule.read_failed(clock.now());
      // Warns once for each run of failures: the first is a warning, the second and third are
      // debug lines. A failed first read at creation has had its warning there, so a failure right
      // after it counts as a repeat.
      if (schedule.failures() == 1) {
        KESTRUNE_WARN(kMonitorTarget, "reading the network failed, keeping the last state", {"error", read.error().chain()});
      } else {
        KESTRUNE_DEBUG(kMonitorTarget, "reading the network failed again", {"error", read.error().chain()},
                       {"failures", schedule.failures()});
      }
      continue;
    }
    if (schedule.failures() > 0) KESTRUNE_INFO(kMonitorTarget, "reading the network works again");
    schedule.read_succeeded();
    if (*read == a.out->tx.borrow()) continue;
    KESTRUNE_DEBUG(kMonitorTarget, "network state changed", {"state", to_string(*read)});
    a.out->tx.send(std::move(*read));
  }
}

// Stops a network's notices unless dismissed: creation that fails or is cancelled leaves none running.
struct StopUnlessDismissed {
  Network* network;
  ~StopUnlessDismissed() {
    if (network != nullptr) network->stop();
  }
};

}  // namespace

struct Monitor::Impl {
  Impl(std::shared_ptr<Network> n, std::shared_ptr<Published> o, async::Sender<Request> r, async::JoinHandle<void> t)
      : network(std::move(n)), out(std::move(o)), requests(std::move(r)), task(std::move(t)) {}
  ~Impl() {
    network->stop();
    task.abort();
  }
  std::shared_ptr<Network> network;
  std::shared_ptr<Published> out;
  async::Sender<Request> requests;
  async::JoinHandle<void> task;
};

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Monitor::Monitor(Monitor&&) noexcept = default;
Monitor& Monitor::operator=(Monitor&&) noexcept = default;
Monitor::~Monitor() = default;

asio::awaitable<Result<Monitor, IoError>> Monitor::create(async::Runtime& rt, Options options) {
  auto network = NetlinkNetwork::open();
  if (!network) co_return tl::unexpected(network.error());
  // Held as the base type, so that the call below picks the overload that takes any network.
  std::shared_ptr<Network> kernel = std::move(*network);
  auto made = create(rt, std::move(kernel), options);
  co_return co_await std::move(made);
}

asio::awaitable<Result<Monitor, IoError>> Monitor::create(async::Runtime& rt, std::shared_ptr<Network> network,
                                                          Options options) {
  // One slot is enough: a notice carries no data, so one that is waiting stands for those that
  // follow it.
  auto [change_tx, change_rx] = async::channel<std::monostate>(1);
  if (auto r = network->watch(rt, change_tx); !r) co_return tl::unexpected(r.error());
  StopUnlessDismissed guard{network.get()};

  State initial;
  bool failed = false;
  auto job = async::spawn_blocking(rt, [network] { return network->read(); });
  auto read = co_await std::move(job);
  if (read) {
    initial = std::move(*read);
  } else {
    // The monitor still starts: its first state is empty, and the read is tried again.
    KESTRUNE_WARN(kMonitorTarget, "reading the network failed, starting with an empty state", {"error", read.error().chain()});
    failed = true;
  }

  auto out = std::make_shared<Published>(std::move(initial));
  auto [request_tx, request_rx] = async::channel<Request>(kRequestQueue);
  TaskArgs args{
      &rt,   options.clock != nullptr ? options.clock : &async::Clock::real(), options.quiet_interval, network, out,
      failed};
  auto task = async::spawn(rt, run(std::move(args), std::move(request_rx), std::move(change_rx), std::move(change_tx)));
  // The task runs by now, and stopping the notices passes to the destructor of the Impl made next.
  guard.network = nullptr;
  co_return Monitor(std::make_unique<Impl>(std::move(network), std::move(out), std::move(request_tx), std::move(task)));
}

State Monitor::current() const { return impl_->out->tx.borrow(); }

async::WatchReceiver<State> Monitor::watcher() const { return impl_->out->tx.subscribe(); }

asio::awaitable<Result<void, IoError>> Monitor::network_change() const {
  auto tx = impl_->requests;  // the wait needs no monitor
  if (auto r = co_await tx.send(Request{}); !r)
    co_return tl::unexpected(IoError(IoKind::BrokenPipe, "the network monitor has stopped"));
  co_return Result<void, IoError>{};
}

Result<DefaultRoute, IoError> Monitor::default_route() const {
  // Works on one copy, so the interface and the gateway come from the same state even if a new one
  // is published meanwhile. The gateway may be absent although the route exists.
  State s = current();
  if (!s.default_route_interface) return tl::unexpected(IoError(IoKind::NotFound, "no default route"));
  return DefaultRoute{std::move(*s.default_route_interface), s.default_gateway_v4};
}

}  // namespace platform::netmon

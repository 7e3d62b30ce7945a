#pragma once
// Internal to the driver: the state an endpoint's handles share with the one task that drives the
// sans-I/O core, and that task.
//
// The task owns the socket and the timer: it receives datagrams (a whole offload batch per receive)
// and feeds them to the core, calls the core's timeout when its deadline passes, takes the core's
// datagrams (runs of equal-size datagrams to one destination become one segmented send) and sends
// them, a couple of segmented sends at a time, and then waits for the socket, the timer or a kick.
// Once a turn builds a bulk transfer's worth of datagrams, their 1-RTT packets are left unsealed and
// the sends go to the endpoint's own send thread (OffThreadSender), which seals and sends them in
// order while the task goes on building. Handles change the core directly under
// the mutex and kick the task so it sends what they queued. A handle that has to wait registers a
// `DriverWait` with its own readiness test (its stream readable, room in its send buffer, ...); at
// the end of every turn the task runs the tests of the waiting handles and wakes only those that
// are ready. A wait without a test of its own is ready after any turn that changed something (a
// datagram taken in, a timer that fired, a connection that came or went): the `changes` version
// moved on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/quic/driver/task_runtime.h"
#include "platform/async/wakeup.h"
#include "platform/quic/driver/connection_error.h"
#include "platform/quic/driver/datagram_socket.h"
#include "platform/quic/driver/endpoint_config.h"
#include "platform/quic/driver/open_ahead.h"
#include "platform/quic/driver/send_batch.h"
#include "platform/quic/endpoint.h"

namespace platform::quic::driver::detail {

namespace asio = boost::asio;

class EndpointDriver;

// One handle's wait for the driver (see wait_until): ready when its test says so, or, without one,
// once the driver's `changes` version differs from the one seen when the handle last looked. Lives
// in the waiting coroutine; registered with the driver (under its mutex, right after the handle
// looked) only while it waits.
class DriverWait {
 public:
  // `ready` runs under the driver's mutex (empty: any change). With `send_gate`, `ready` can only
  // turn true once that connection's send progress moved on or it ended (a writer blocked on the
  // connection's window): the driver then tests it only after such a turn, so writers that stay
  // blocked cost a turn nothing however many there are.
  DriverWait(EndpointDriver& driver, std::function<bool()> ready,
             std::optional<ConnectionHandle> send_gate = std::nullopt)
      : driver_(driver), ready_(std::move(ready)), send_gate_(send_gate) {}
  // Unregisters a wait that was not woken (cancelled, or its coroutine dropped).
  ~DriverWait();
  DriverWait(const DriverWait&) = delete;
  DriverWait& operator=(const DriverWait&) = delete;

  // Under the mutex: the handle has looked at the current state and waits for `w` to fire.
  void watch_locked(std::shared_ptr<async::detail::Wakeup> w);
  // Under the mutex.
  bool ready_locked() const;
  // Under the mutex, by the driver: the wait is woken and no longer registered.
  void woken_locked() { registered_.store(false, std::memory_order_release); }

 private:
  EndpointDriver& driver_;
  std::function<bool()> ready_;
  std::optional<ConnectionHandle> send_gate_;
  std::uint64_t seen_ = 0;
  std::atomic<bool> registered_{false};
};

// What the driver keeps per connection beyond the core, so a handle can still answer after the core
// reaped the connection.
struct ConnectionInfo {
  Side side = Side::Client;
  bool established = false;
  bool has_handle = false;  // a ConnectionRef exists (else: forgotten once reaped)
  bool reaped = false;
  std::optional<ConnectionError> error;
  std::optional<std::string> alpn;
  crypto::PeerIdentity peer;
  Duration rtt{};
  std::uint64_t congestion_window = 0;
  // This connection's own send window (a connect's transport settings); none: the endpoint's.
  std::optional<std::uint64_t> send_window;
};

class EndpointDriver {
 public:
  EndpointDriver(EndpointConfig config, std::unique_ptr<DatagramSocket> socket, std::shared_ptr<TaskRuntime> runtime);
  ~EndpointDriver();

  // Spawns the task through the runtime, on the caller's worker (spread from elsewhere); it ends once
  // no endpoint handle and no connection is left, or when the socket fails for good. Should the
  // runtime end it earlier, the endpoint counts as stopped.
  static void start(const std::shared_ptr<EndpointDriver>& self);
  // The worker the task runs on (set by start()).
  async::Placement placement() const { return placement_; }

  // Wakes the task (any thread, cheap, coalesced).
  void kick();
  Instant now() const { return clock_.now(); }

  // Under `mu`: why the connection ended, if it has (from the core while it lives, else recorded).
  std::optional<ConnectionError> error_locked(ConnectionHandle h);
  // Under `mu`: the live core connection, or null once it is closing or gone.
  quic::Connection* usable_locked(ConnectionHandle h);
  // Under `mu`: the connection itself, or null once the core reaped it; only looks (for a waiter's
  // test, which runs after every turn and must not have the core poll the connection again).
  const quic::Connection* peek_locked(ConnectionHandle h) const { return core.peek(h); }
  // Under `mu`: whether error_locked would give a reason; only looks.
  bool ended_locked(ConnectionHandle h) const {
    const quic::Connection* c = core.peek(h);
    return !c || c->close_reason().has_value();
  }
  // Under `mu`: how much written data the connection may hold unacknowledged.
  std::uint64_t send_window_locked(ConnectionHandle h) const;

  // Guards everything below and the core.
  mutable std::mutex mu;
  quic::Endpoint core;
  const EndpointConfig config;
  std::map<ConnectionHandle, ConnectionInfo> connections;
  std::deque<ConnectionHandle> incoming;  // server connections not yet handed to accept()
  bool closing = false;                   // close() was called: no new connections
  bool endpoint_alive = true;             // an Endpoint handle exists
  bool stopped = false;                   // the task has ended
  std::optional<error::IoError> socket_failure;
  // A handle queued something the peer waits for (flow-control credit): the task sends before it
  // receives more.
  std::atomic<bool> send_soon{false};
  // Bumped after every turn that changed something; waits without a test of their own watch it.
  std::uint64_t changes = 0;
  // The handles waiting now, each with the wakeup that resumes it.
  using Waiter = std::pair<std::shared_ptr<async::detail::Wakeup>, DriverWait*>;
  std::vector<Waiter> waiters;
  // The waits gated on a connection's send progress, by connection, with the progress they were
  // last tested at (see DriverWait).
  struct GatedWaiters {
    std::uint64_t seen = 0;
    std::vector<Waiter> list;
  };
  std::unordered_map<ConnectionHandle, GatedWaiters> send_waiters;
  bool has_waiters_locked() const { return !waiters.empty() || !send_waiters.empty(); }
  // The readiness tests the task ran (Endpoint::wait_counts).
  std::uint64_t readiness_tests = 0;

  DatagramSocket& socket() { return *socket_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<EndpointDriver> self);
  // Updates `connections` from the core and takes new server connections; true when anything changed.
  bool sync_locked();
  // Under `mu`: takes the wakeups of the waiters that are ready (all of them once the task stopped).
  void take_ready_waiters_locked(async::detail::Woken& woken);

  // Marks the endpoint stopped after the task ended without doing so (the runtime dropped or
  // cancelled it): waiters learn it.
  void stop_abandoned();

  std::shared_ptr<TaskRuntime> runtime_;
  async::Clock& clock_;
  async::Placement placement_ = async::Placement::here();
  std::unique_ptr<DatagramSocket> socket_;
  std::pair<async::Sender<std::monostate>, async::Receiver<std::monostate>> kick_;
};

}  // namespace platform::quic::driver::detail

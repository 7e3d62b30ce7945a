#pragma once
// Internal to the driver: the state an endpoint's handles share with the one task that drives the
// sans-I/O core, and that task.
//
// The task owns the socket and the timer: it receives datagrams (a whole offload batch per receive)
// and feeds them to the core, calls the core's timeout when its deadline passes, sends the core's
// datagrams (runs of equal-size datagrams to one destination as one segmented send), and then waits
// for the socket, the timer or a kick. Handles change the core directly under the mutex and kick
// the task so it sends what they queued. A handle that has to wait registers a `DriverWait` with its
// own readiness test (its stream readable, its send buffer half drained, ...); at the end of every
// turn the task runs the tests of the waiting handles and wakes only those that are ready. A wait
// without a test of its own is ready after any turn that changed something (a datagram taken in, a
// timer that fired, a connection that came or went): the `changes` version moved on.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/wakeup.h"
#include "platform/quic/driver/connection_error.h"
#include "platform/quic/driver/datagram_socket.h"
#include "platform/quic/driver/endpoint_config.h"
#include "platform/quic/endpoint.h"

namespace platform::quic::driver::detail {

namespace asio = boost::asio;

class EndpointDriver;

// One handle's wait for the driver (see wait_until): ready when its test says so, or, without one,
// once the driver's `changes` version differs from the one seen when the handle last looked. Lives
// in the waiting coroutine; registered with the driver only while it waits.
class DriverWait final : public async::detail::SelectSource {
 public:
  // `ready` runs under the driver's mutex (empty: any change).
  DriverWait(EndpointDriver& driver, std::function<bool()> ready) : driver_(driver), ready_(std::move(ready)) {}
  // Under the mutex: the handle has looked at the current state.
  void mark_seen_locked();
  // Under the mutex.
  bool ready_locked() const;

  bool poll_or_watch(const std::shared_ptr<async::detail::Wakeup>& w) override;
  void unwatch(const async::detail::Wakeup& w) override;

 private:
  EndpointDriver& driver_;
  std::function<bool()> ready_;
  std::uint64_t seen_ = 0;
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
};

class EndpointDriver {
 public:
  EndpointDriver(EndpointConfig config, std::unique_ptr<DatagramSocket> socket);
  ~EndpointDriver();

  // Starts the task on `rt`; it ends once no endpoint handle and no connection is left, or when the
  // socket fails for good.
  static void start(const std::shared_ptr<EndpointDriver>& self, async::Runtime& rt);

  // Wakes the task (any thread, cheap, coalesced).
  void kick();
  Instant now() const { return clock_.now(); }

  // Under `mu`: why the connection ended, if it has (from the core while it lives, else recorded).
  std::optional<ConnectionError> error_locked(ConnectionHandle h);
  // Under `mu`: the live core connection, or null once it is closing or gone.
  quic::Connection* usable_locked(ConnectionHandle h);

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
  // Bumped after every turn that changed something; waits without a test of their own watch it.
  std::uint64_t changes = 0;
  // The handles waiting now, each with the wakeup that resumes it.
  std::vector<std::pair<std::shared_ptr<async::detail::Wakeup>, const DriverWait*>> waiters;

  DatagramSocket& socket() { return *socket_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<EndpointDriver> self);
  // Updates `connections` from the core and takes new server connections; true when anything changed.
  bool sync_locked();
  // Under `mu`: takes the wakeups of the waiters that are ready (all of them once the task stopped).
  void take_ready_waiters_locked(async::detail::Woken& woken);

  async::Clock& clock_;
  std::unique_ptr<DatagramSocket> socket_;
  std::pair<async::Sender<std::monostate>, async::Receiver<std::monostate>> kick_;
};

}  // namespace platform::quic::driver::detail

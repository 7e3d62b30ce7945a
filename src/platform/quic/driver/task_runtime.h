#pragma once
// What a QUIC endpoint's driver asks of the runtime it runs on: where its tasks are spawned, the clock
// behind its timers, and the adoption of operating-system sockets. The endpoint's user supplies one
// (the connectivity layer's own counts, spans and cancels the tasks); `direct_runtime` spawns
// straight on an asynchronous runtime.
//
// Shared: the endpoint keeps its runtime alive for as long as its driver runs. Every call is
// thread-safe and may come from any worker.

#include <memory>
#include <string>

#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/udp/udp_socket.h"

namespace platform::quic::driver {

class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;

  // The runtime's debug text (`alternate`: the pretty, multi-line form).
  virtual std::string debug_text(bool alternate) const = 0;

  // The asynchronous runtime the tasks run on (for placing them; the tasks themselves go through
  // spawn()).
  virtual async::Runtime& async_runtime() const = 0;

  // The clock behind now() and new_timer(). Outlives the runtime.
  virtual async::Clock& clock() const = 0;

  // Runs `task` on the worker `where` picks. It may be refused (dropped without running) or ended at a
  // suspension point (cancelled) by the runtime; a task must leave its shared state consistent when
  // its frame is unwound or destroyed there. Returns at once.
  virtual void spawn(async::asio::awaitable<void> task, async::Placement where) = 0;

  // Takes ownership of `fd`, a bound UDP socket, as an asynchronous socket. Errors: the operating
  // system's (not a UDP socket, unreadable address); `fd` is closed then.
  virtual error::Result<std::unique_ptr<udp::UdpSocket>, error::IoError> wrap_udp_socket(int fd);

  async::Clock::TimePoint now() const { return clock().now(); }
  // A timer that is ready at `deadline` (a select source; see `async::Deadline`).
  async::Deadline new_timer(async::Clock::TimePoint deadline) const { return async::Deadline(clock(), deadline); }
};

// Spawns every task straight on `rt` (which must outlive the endpoint), never refusing or cancelling
// one; `clock` null: the real clock.
std::shared_ptr<TaskRuntime> direct_runtime(async::Runtime& rt, async::Clock* clock = nullptr);

}  // namespace platform::quic::driver

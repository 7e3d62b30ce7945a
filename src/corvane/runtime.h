#pragma once
// The runtime a device's QUIC endpoint spawns its tasks through. Made once per socket start from the
// endpoint's own id, shared by the socket and the QUIC endpoint.
//
// Every task it spawns is counted in `tasks()`, runs inside the span "runtime" {me, task_id} (ids 0, 1,
// 2, … in spawn order) and ends at its next suspension once `cancel()` is cancelled; once `tasks()` is
// closed a spawn drops its task unrun ("runtime closed, dropping spawned task" at DEBUG). The runtime
// never closes its tracker nor cancels its token itself, also not when released: the socket's close
// does both and waits for the count to reach zero; its release does both without waiting.
//
// Thread-safe, lock-free on the spawn path; spawn from any worker of the asynchronous runtime.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane/public_key.h"
#include "platform/async/cancellation_token.h"
#include "platform/async/task_tracker.h"
#include "platform/quic/driver/task_runtime.h"

namespace corvane {

class Runtime final : public platform::quic::driver::TaskRuntime {
 public:
  // A runtime with an open tracker, an uncancelled token and task ids from 0. `rt` and `clock` (null:
  // the real clock) must outlive it and every task it spawns.
  static std::shared_ptr<Runtime> create(EndpointId id, platform::async::Runtime& rt,
                                         platform::async::Clock* clock = nullptr);

  // "Runtime { id: …, tasks: …, cancel: …, task_counter: n }".
  std::string debug_text(bool alternate) const override;
  platform::async::Runtime& async_runtime() const override { return rt_; }
  platform::async::Clock& clock() const override { return clock_; }
  void spawn(platform::async::asio::awaitable<void> task, platform::async::Placement where) override;

  const EndpointId& id() const noexcept { return id_; }
  const platform::async::TaskTracker& tasks() const noexcept { return tasks_; }
  const platform::async::CancellationToken& cancel() const noexcept { return cancel_; }

 private:
  Runtime(EndpointId id, platform::async::Runtime& rt, platform::async::Clock& clock)
      : id_(id), rt_(rt), clock_(clock) {}

  EndpointId id_;
  platform::async::Runtime& rt_;
  platform::async::Clock& clock_;
  platform::async::TaskTracker tasks_;
  platform::async::CancellationToken cancel_;
  std::atomic<std::uint64_t> task_counter_{0};
};

}  // namespace corvane

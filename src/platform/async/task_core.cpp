/*
 * Lets joiners wait for a task's end and other threads cancel it, with one mutex ordering both
 * against the finish.
 */
#include "platform/async/task_core.h"

#include <boost/asio/post.hpp>

#include "platform/async/runtime.h"

namespace platform::async::detail {

TaskCore::~TaskCore() = default;

bool TaskCore::poll_or_watch(const std::shared_ptr<Wakeup>& w) {
  std::lock_guard lock(mu_);
  // Checked under the lock finish() wakes under, so no finish slips in before the waiter is added.
  if (finished_) return true;
  waiters_.add(w);
  return false;
}

void TaskCore::unwatch(const Wakeup& w) {
  std::lock_guard lock(mu_);
  waiters_.remove(w);
}

bool TaskCore::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void TaskCore::abort() {
  aborted_.store(true, std::memory_order_release);
  Executor executor;
  {
    std::lock_guard lock(mu_);
    // finish() has emptied executor_, so there is nowhere to post.
    if (finished_) return;
    executor = executor_;
  }
  // The signal is emitted on the task's worker, the only place its cancellation slots are touched.
  asio::post(executor, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

void TaskCore::cancel_for_shutdown() {
  aborted_.store(true, std::memory_order_release);
  if (!finished()) signal_.emit(asio::cancellation_type::terminal);
  // Changes nothing if the emit already led to an outcome: finish() keeps the first.
  settle_cancelled();
}

}  // namespace platform::async::detail

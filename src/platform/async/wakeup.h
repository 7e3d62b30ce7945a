#pragma once
// Building blocks of every waiting primitive of this layer (internal to platform::async).
//
// A `Wakeup` is a one-shot notification that one coroutine waits for. A primitive (channel, timer,
// token, ...) that is not ready yet keeps the waiter's wakeups in a `WaitList` and fires them when its
// state changes; the waiter then looks again. Nothing is handed over through a wakeup, so abandoning a
// wait (cancellation, a lost `select` branch) never loses an item: the item stays in its primitive.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/async/executor.h"

namespace platform::async::detail {

class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  // `ex` is the executor of the coroutine that will wait; timers started for this wakeup run there.
  static std::shared_ptr<Wakeup> create(Executor ex);

  // Fires the wakeup. Any thread; idempotent; never blocks on the waiter.
  void fire();

  // Completes once the wakeup has fired (at once if it already has). At most one waiter.
  // Resumes on the waiting coroutine's executor. Cancellation (any type) ends the wait with
  // `boost::system::system_error(asio::error::operation_aborted)`; nothing else is affected.
  asio::awaitable<void> wait();

  const Executor& executor() const noexcept { return executor_; }

  // Runs `hook` (on the cancelling thread, before the waiter is resumed) when a cancellation ends the
  // wait. Set before wait(); `hook` must stay valid while the wakeup may be cancelled.
  void on_cancel(const std::function<void()>* hook) noexcept { on_cancel_ = hook; }

  explicit Wakeup(Executor ex);
  ~Wakeup();

  struct Parked;  // the waiter's completion handler, type-erased

 private:
  template <class Handler>
  void park(Handler handler);
  void cancel();
  static void complete(Executor& ex, std::unique_ptr<Parked> parked, boost::system::error_code ec);

  Executor executor_;
  std::mutex mu_;
  bool fired_ = false;
  std::unique_ptr<Parked> parked_;
  const std::function<void()>* on_cancel_ = nullptr;
};

// Wakeups taken from a wait list, fired when this object is destroyed. Declare it before the lock
// guard of the primitive, so the wakeups fire after the lock is released: firing may destroy a
// waiter's coroutine frame on the spot (when its executor is shutting down), and that frame's
// destructors take the primitive's lock again.
class Woken {
 public:
  Woken() = default;
  Woken(const Woken&) = delete;
  Woken& operator=(const Woken&) = delete;
  ~Woken();
  std::vector<std::shared_ptr<Wakeup>> list;
};

// The wakeups registered with one primitive. Not synchronised: the primitive's own mutex guards it.
class WaitList {
 public:
  void add(std::shared_ptr<Wakeup> w) { waiters_.push_back(std::move(w)); }
  void remove(const Wakeup& w);
  // Moves every registered wakeup into `out`, which fires them later.
  void wake_all(Woken& out);
  bool empty() const noexcept { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// Something a coroutine can wait to become ready; `select` waits on several at once.
class SelectSource {
 public:
  // Returns true when the source is ready now (an item, a close, an expired deadline ...). Otherwise
  // registers `w` to be fired when it may have become ready and returns false. Both happen under the
  // source's lock, so no change in between is missed.
  virtual bool poll_or_watch(const std::shared_ptr<Wakeup>& w) = 0;
  // Forgets `w` (no-op when it is not registered).
  virtual void unwatch(const Wakeup& w) = 0;

 protected:
  ~SelectSource() = default;
};

// Waits until one of `sources` is ready and returns its index. Sources are polled from `first` on,
// wrapping around, so the lowest index from `first` wins among several ready ones. The sources must
// outlive the wait. Resumes on the caller's executor; cancellation throws operation_aborted and leaves
// every source untouched.
asio::awaitable<std::size_t> wait_ready(std::vector<SelectSource*> sources, std::size_t first = 0);

// The same, running `*on_cancel` when a cancellation ends the wait, at once on the cancelling thread
// (also at shutdown, when the waiter is never resumed). `*on_cancel` must outlive the wait.
asio::awaitable<std::size_t> wait_ready(std::vector<SelectSource*> sources, std::size_t first,
                                        const std::function<void()>* on_cancel);

// The same for one source.
asio::awaitable<void> wait_ready(SelectSource& source);

}  // namespace platform::async::detail

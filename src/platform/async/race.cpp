#include "platform/async/race.h"

#include <exception>
#include <functional>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async::detail {

namespace {

// The child's side: done once its thread of execution has completed.
class Child final : public SelectSource {
 public:
  bool poll_or_watch(const std::shared_ptr<Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (done_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }
  void finish(std::exception_ptr e) {
    Woken woken;
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
    done_ = true;
    waiters_.wake_all(woken);
  }
  std::exception_ptr failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }
  bool done() {
    std::lock_guard lock(mu_);
    return done_;
  }

  asio::cancellation_signal signal;

 private:
  std::mutex mu_;
  bool done_ = false;
  std::exception_ptr failure_;
  WaitList waiters_;
};

// Carries the child's cancellation slot and no executor, so an emitted cancellation reaches the child
// at once; keeps the signal alive past the child's unwinding (see the task completion in runtime.cpp).
struct ChildCompletion {
  std::shared_ptr<Child> child;
  Executor ex;
  asio::cancellation_slot slot;

  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

  void operator()(std::exception_ptr e) {
    child->finish(std::move(e));
    asio::post(ex, [child = std::move(child)] {});
  }
};

}  // namespace

asio::awaitable<void> race(asio::awaitable<void> op, SelectSource& stop) {
  auto ex = co_await asio::this_coro::executor;
  auto child = std::make_shared<Child>();
  auto slot = child->signal.slot();
  asio::co_spawn(ex, std::move(op), ChildCompletion{child, ex, slot});

  // This frame can be destroyed while suspended without ever resuming: at shutdown, when its wake-up
  // had already fired (the stop source did) and its resumption was queued, a cancellation finds no
  // wait left to end, so the hook below never runs. The child, still parked on a wait of its own,
  // would then keep its frame, and whatever that owns, forever. Dropping this frame ends the child's
  // wait too (on this executor, or with no worker running, as every other emission here).
  struct CancelChildOnDrop {
    Child& child;
    ~CancelChildOnDrop() {
      if (!child.done()) child.signal.emit(asio::cancellation_type::terminal);
    }
  } cancel_on_drop{*child};

  // A cancellation of the caller reaches the child at once, not only once the caller resumes: at
  // shutdown the caller never resumes, and a child left waiting could keep its own frames alive.
  // The cancellation is emitted on this executor (or with no worker running), as is the child's.
  bool child_cancelled = false;
  std::function<void()> cancel_child = [&child_cancelled, raw = child.get()] {
    child_cancelled = true;
    raw->signal.emit(asio::cancellation_type::terminal);
  };
  bool caller_cancelled = false;
  std::size_t winner = 0;
  try {
    std::vector<SelectSource*> sources{child.get(), &stop};
    auto wait = wait_ready(std::move(sources), 0, &cancel_child);
    winner = co_await std::move(wait);
  } catch (const boost::system::system_error&) {
    caller_cancelled = true;
  }
  if (caller_cancelled || winner == 1) {
    // Both run on this executor, so emitting here cannot race with the child.
    if (!child_cancelled) child->signal.emit(asio::cancellation_type::terminal);
    // The caller may be cancelled itself: wait for the child without throwing on that.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await wait_ready(*child);
    co_await asio::this_coro::throw_if_cancelled(true);
    if (caller_cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return;
  }
  if (auto e = child->failure()) std::rethrow_exception(e);
}

}  // namespace platform::async::detail

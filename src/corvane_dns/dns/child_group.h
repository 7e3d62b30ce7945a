#pragma once
// `ChildGroup`: a fixed number of operations that one lookup runs side by side inside itself, with no
// task of their own (internal to the resolver's lookups).
//
// The owner adds every operation first, then starts them on its executor (all at once, or each when
// its time has come) and takes their outcomes as they finish; an operation never started never runs. The group is one record with exactly `capacity` slots, allocated when it is
// made; each operation is a child coroutine of the owner that never outlives the group's use: the
// owner either takes every outcome or cancels the rest (`cancel_all`), and a group dropped with
// children still running (the owner's frame destroyed without resuming, at shutdown) cancels them
// there. A child's operation must own what it uses (or be given a share of it through `keep`).
//
// Threads: the owner uses the group from one coroutine; the children run on the owner's executor.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async/executor.h"
#include "platform/async/wakeup.h"
#include "platform/error/assert.h"

namespace corvane_dns::dns::detail {

template <class T>
class ChildGroup {
  struct Slot {
    std::optional<platform::async::asio::awaitable<T>> op;  // until started
    std::shared_ptr<void> keep;
    std::optional<T> value;
    std::exception_ptr failure;
    bool started = false;
    bool finished = false;
    bool taken = false;
    platform::async::asio::cancellation_signal signal;
  };

  // Ready once a finished child's outcome waits to be taken.
  class State final : public platform::async::detail::SelectSource {
   public:
    explicit State(std::size_t capacity) : slots(std::make_unique<Slot[]>(capacity)), capacity(capacity) {
      order.reserve(capacity);
    }

    bool poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) override {
      std::lock_guard lock(mu);
      if (untaken_finished > 0) return true;
      waiters.add(w);
      return false;
    }
    void unwatch(const platform::async::detail::Wakeup& w) override {
      std::lock_guard lock(mu);
      waiters.remove(w);
    }

    // Once per slot: a second call (the completion after the child's own) does nothing.
    void finish(std::size_t i, std::exception_ptr e) {
      platform::async::detail::Woken woken;
      std::lock_guard lock(mu);
      if (slots[i].finished) return;
      slots[i].failure = std::move(e);
      slots[i].finished = true;
      order.push_back(i);
      ++untaken_finished;
      waiters.wake_all(woken);
    }

    std::mutex mu;
    std::unique_ptr<Slot[]> slots;
    std::size_t capacity;
    std::size_t added = 0;
    std::size_t untaken_finished = 0;
    std::vector<std::size_t> order;  // indices in finishing order
    platform::async::detail::WaitList waiters;
  };

  // Carries the child's cancellation slot and no executor of its own, so an emitted cancellation
  // reaches the child at once; the posted no-op keeps the slot's signal alive past the child's
  // unwinding.
  struct Completion {
    std::shared_ptr<State> state;
    std::size_t index;
    platform::async::Executor ex;
    platform::async::asio::cancellation_slot slot;

    using cancellation_slot_type = platform::async::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }

    void operator()(std::exception_ptr e) {
      state->finish(index, std::move(e));  // a child that never ran its body
      platform::async::asio::post(ex, [state = std::move(state)] {});
    }
  };

  // Marks the slot finished itself, as soon as the operation has returned: the completion handler may
  // run later (posted), after the owner has looked again.
  static platform::async::asio::awaitable<void> run_child(std::shared_ptr<State> state, std::size_t i,
                                                          platform::async::asio::awaitable<T> op,
                                                          [[maybe_unused]] std::shared_ptr<void> keep) {
    std::exception_ptr failure;
    try {
      T value = co_await std::move(op);
      std::lock_guard lock(state->mu);
      state->slots[i].value.emplace(std::move(value));
    } catch (...) {
      failure = std::current_exception();
    }
    state->finish(i, std::move(failure));
  }

 public:
  // Room for exactly `capacity` operations.
  explicit ChildGroup(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  ~ChildGroup() { cancel_running(); }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  // Adds `op` (not started yet); `keep` lives as long as the child. Before start(), at most capacity.
  void add(platform::async::asio::awaitable<T> op, std::shared_ptr<void> keep = {}) {
    KESTRUNE_ASSERT(!started_ && state_->added < state_->capacity, "a child group is filled once, before it starts");
    Slot& s = state_->slots[state_->added++];
    s.op.emplace(std::move(op));
    s.keep = std::move(keep);
  }

  // Starts every added operation as a child on `ex`, the owner's executor.
  void start(const platform::async::Executor& ex) {
    for (std::size_t i = 0; i < state_->added; ++i) start(ex, i);
  }

  // Starts added operation `i` (once) as a child on `ex`; the others wait until they are started.
  void start(const platform::async::Executor& ex, std::size_t i) {
    started_ = true;
    Slot& s = state_->slots[i];
    if (s.started) return;
    {
      std::lock_guard lock(state_->mu);
      s.started = true;
    }
    auto child = run_child(state_, i, std::move(*s.op), std::move(s.keep));
    s.op.reset();
    platform::async::asio::co_spawn(ex, std::move(child), Completion{state_, i, ex, s.signal.slot()});
  }

  // Whether operation `i` was started.
  bool started(std::size_t i) const {
    std::lock_guard lock(state_->mu);
    return state_->slots[i].started;
  }

  // The `select` source that is ready once a finished child's outcome waits.
  platform::async::detail::SelectSource& ready() noexcept { return *state_; }

  // Whether child `i` has finished and its outcome was not taken yet.
  bool finished(std::size_t i) const {
    std::lock_guard lock(state_->mu);
    return state_->slots[i].finished && !state_->slots[i].taken;
  }

  // The child that finished first among those whose outcome was not taken; nullopt when none did.
  std::optional<std::size_t> next_finished() const {
    std::lock_guard lock(state_->mu);
    for (std::size_t i : state_->order)
      if (!state_->slots[i].taken) return i;
    return std::nullopt;
  }

  // The outcome of child `i`, which has finished and was not taken. Rethrows what the child threw.
  T take(std::size_t i) {
    Slot& s = state_->slots[i];
    std::lock_guard lock(state_->mu);
    KESTRUNE_ASSERT(s.finished && !s.taken, "an outcome is taken once, after its child finished");
    s.taken = true;
    --state_->untaken_finished;
    if (s.failure) std::rethrow_exception(s.failure);
    return std::move(*s.value);
  }

  // Children started whose outcome was not taken.
  std::size_t untaken() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (std::size_t i = 0; i < state_->added; ++i) n += state_->slots[i].started && !state_->slots[i].taken;
    return n;
  }

  // Waits until one of `sources` is ready (the first ready in list order wins) and returns its index;
  // `ready()` may be among them. When the owner is cancelled meanwhile, the children are cancelled
  // and waited for, then operation_aborted is thrown. The sources must outlive the wait.
  platform::async::asio::awaitable<std::size_t> wait_with(std::vector<platform::async::detail::SelectSource*> sources) {
    std::function<void()> on_cancel = [this] { cancel_running(); };
    bool cancelled = false;
    std::size_t winner = 0;
    try {
      auto wait = platform::async::detail::wait_ready(std::move(sources), 0, &on_cancel);
      winner = co_await std::move(wait);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    if (!cancelled) co_return winner;
    co_await platform::async::asio::this_coro::throw_if_cancelled(false);
    auto drain = drain_all();
    co_await std::move(drain);
    co_await platform::async::asio::this_coro::throw_if_cancelled(true);
    throw boost::system::system_error(platform::async::asio::error::operation_aborted);
  }

  // Cancels every child still running and waits until all have ended; outcomes not taken are dropped.
  platform::async::asio::awaitable<void> cancel_all() {
    auto drain = drain_all();
    co_await std::move(drain);
  }

 private:
  void cancel_running() {
    if (!state_) return;
    for (std::size_t i = 0; i < state_->added; ++i) {
      Slot& s = state_->slots[i];
      bool running;
      {
        std::lock_guard lock(state_->mu);
        running = s.started && !s.finished;
      }
      if (running) s.signal.emit(platform::async::asio::cancellation_type::terminal);
    }
  }

  platform::async::asio::awaitable<void> drain_all() {
    cancel_running();
    for (;;) {
      bool running = false;
      {
        std::lock_guard lock(state_->mu);
        for (std::size_t i = 0; i < state_->added; ++i) {
          Slot& s = state_->slots[i];
          if (s.finished && !s.taken) {
            s.taken = true;
            --state_->untaken_finished;
          }
          running = running || (s.started && !s.finished);
        }
      }
      if (!running) co_return;
      auto wait = platform::async::detail::wait_ready(*state_);
      co_await std::move(wait);
    }
  }

  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace corvane_dns::dns::detail

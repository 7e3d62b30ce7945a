#pragma once
// A lazy asynchronous generator: a body that awaits what it likes and hands out items one at a time,
// resumed only when its reader asks for the next one.
//
//   Generator<int> g([](Generator<int>::Yielder y) -> asio::awaitable<void> {
//     for (int i = 0; i < 3; ++i)
//       if (!co_await y.yield(i)) co_return;   // false: the reader is gone
//   });
//   while (auto v = co_await g.next()) ...;     // 0, 1, 2, then nullopt
//
// The body starts at the first next(), on that caller's executor, and runs until its first yield; each
// later next() lets it run to its next yield. It never runs ahead of its reader: between a yield and the
// reader's next request it is suspended. The body's end ends the sequence (next() gives nullopt); what
// the body throws is rethrown by the next() that was waiting for the item.
//
// Lifetimes: the body is moved into the generator and lives until it has returned (a lambda's captures
// stay valid for the whole run). Destroying the generator ends the body: a pending yield returns
// false, and whatever else it awaits at that moment is cancelled (it sees operation_aborted).
//
// (No temporaries with destructors inside a co_await expression here: GCC 12 destroys those twice.)
//
// Threads: one reader at a time; next() resumes on the reader's executor. The body runs on the executor
// of the first next(), never at the same time as the reader's code that follows a next() request.
// Cancelling a next() leaves the request in place: the item the body yields is taken by the next call.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/async/channel.h"
#include "platform/async/executor.h"

namespace platform::async {

namespace detail {
// What ends a generator's body from outside: a cancellation signal bound to the body's spawn, emitted
// on the body's executor. Shared by the generator and the body's frame, which refers to it until it ends.
struct GeneratorCancel {
  explicit GeneratorCancel(Executor ex) : executor(std::move(ex)) {}
  Executor executor;
  asio::cancellation_signal signal;
};
// Emits the signal on its executor: at once when this thread runs it, else as soon as it does.
void cancel_generator_body(std::shared_ptr<GeneratorCancel> cancel);
}  // namespace detail

template <class T>
class Generator {
  struct Pull {};
  using Event = std::variant<T, std::exception_ptr>;

 public:
  // The body's end of the generator.
  class Yielder {
   public:
    // Hands `value` to the reader, then waits until the reader asks for another item. False when the
    // reader is gone: the body should return.
    asio::awaitable<bool> yield(T value) {
      Event event(std::in_place_index<0>, std::move(value));
      auto send = items_.send(std::move(event));
      if (!co_await std::move(send)) co_return false;
      auto recv = pulls_.recv();
      auto pulled = co_await std::move(recv);
      co_return pulled.has_value();
    }

   private:
    friend class Generator;
    Yielder(Sender<Event> items, Receiver<Pull> pulls) : items_(std::move(items)), pulls_(std::move(pulls)) {}
    Sender<Event> items_;
    Receiver<Pull> pulls_;
  };

  using Body = std::function<asio::awaitable<void>(Yielder)>;

  // `body`: a callable taking a Yielder and returning asio::awaitable<void>; it may be move-only.
  template <class F>
  explicit Generator(F body)
      : body_([f = std::make_shared<F>(std::move(body))](Yielder y) { return (*f)(std::move(y)); }) {}
  Generator(Generator&&) noexcept = default;
  Generator& operator=(Generator&& o) noexcept {
    Generator dropped(std::move(*this));
    body_ = std::move(o.body_);
    state_ = std::move(o.state_);
    return *this;
  }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() {
    if (!state_) return;
    auto cancel = state_->cancel;
    state_.reset();  // ends the pull channel: a waiting yield returns false
    detail::cancel_generator_body(std::move(cancel));
  }

  // The next item, or nullopt once the body has returned. Rethrows what the body threw.
  asio::awaitable<std::optional<T>> next() {
    if (!state_) {
      if (!body_) co_return std::nullopt;  // moved from, or already at its end
      auto [items_tx, items_rx] = channel<Event>(1);
      auto [pulls_tx, pulls_rx] = channel<Pull>(1);
      Executor ex = co_await asio::this_coro::executor;
      auto cancel = std::make_shared<Cancel>(std::move(ex));
      state_ = std::make_unique<State>(State{std::move(items_rx), std::move(pulls_tx), cancel});
      // The completion handler holds the signal: the spawned thread refers to the signal's slot until it
      // has completed, which is after the body's frame (and any holder of `cancel` in it) is gone.
      auto done = [keep = cancel](std::exception_ptr) {};
      auto token = asio::bind_cancellation_slot(cancel->signal.slot(), std::move(done));
      asio::co_spawn(cancel->executor,
                     run(std::exchange(body_, nullptr), items_tx, Yielder(items_tx, std::move(pulls_rx))),
                     std::move(token));
    } else {
      (void)state_->pulls.try_send(Pull{});  // full: a request of a cancelled next() is still pending
    }
    State* s = state_.get();
    auto recv = s->items.recv();
    auto event = co_await std::move(recv);
    if (!event) co_return std::nullopt;
    if (event->index() == 1) std::rethrow_exception(std::get<1>(std::move(*event)));
    co_return std::optional<T>(std::get<0>(std::move(*event)));
  }

 private:
  using Cancel = detail::GeneratorCancel;
  struct State {
    Receiver<Event> items;
    Sender<Pull> pulls;
    std::shared_ptr<Cancel> cancel;
  };

  static asio::awaitable<void> run(Body body, Sender<Event> failures, Yielder yielder) {
    std::exception_ptr failure;
    try {
      auto run_body = body(std::move(yielder));
      co_await std::move(run_body);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) (void)failures.try_send(Event(std::in_place_index<1>, failure));
  }

  Body body_;
  std::unique_ptr<State> state_;
};

}  // namespace platform::async

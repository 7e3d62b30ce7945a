#pragma once
// Ctrl-C (SIGINT) as something a coroutine can wait for.
//
// SIGINT is caught only while a `CtrlC` object is alive (a serving command holds one for as long as it
// waits); with none alive it has its default effect and ends the process.
//
//   CtrlC ctrl_c(co_await asio::this_coro::executor);
//   auto r = co_await select(requests, ctrl_c);   // index 1: the user pressed Ctrl-C
//
// Thread-safe. Waiting resumes on the caller's executor; cancelling the wait throws operation_aborted
// and leaves the object armed.

#include <memory>
#include <variant>

#include "platform/async/executor.h"
#include "platform/async/wakeup.h"

namespace platform::async {

class CtrlC {
 public:
  // Arms SIGINT handling; the signal is noticed through `ex`'s context, which must keep running
  // (the waiting coroutine's own executor is the natural choice) and outlive this object.
  explicit CtrlC(const Executor& ex);
  ~CtrlC();  // disarms once no other CtrlC is alive
  CtrlC(const CtrlC&) = delete;
  CtrlC& operator=(const CtrlC&) = delete;

  // Completes once SIGINT has arrived since this object was made (at once if it already has).
  asio::awaitable<void> wait();
  bool received() const;

  detail::SelectSource& select_source();
  std::monostate select_take() { return {}; }

 private:
  class State;
  struct Impl;
  std::shared_ptr<State> state_;
  std::unique_ptr<Impl> impl_;
};

// Arms, waits for Ctrl-C on the caller's executor, and disarms.
asio::awaitable<void> ctrl_c();

}  // namespace platform::async

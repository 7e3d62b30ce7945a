#pragma once
// `ResetSignal`: wakes every task waiting on it at the moment it fires; a task that starts waiting
// afterwards waits for the next time. Thread-safe.

#include <cstdint>
#include <mutex>

#include "platform/async/executor.h"
#include "platform/async/wakeup.h"

namespace corvane_dns::dns {

class ResetSignal {
 public:
  // How often it has fired.
  std::uint64_t generation() const;

  // Completes once the signal fires after `generation` (at once if it already has). Register with the
  // value of `generation()` read before the work the signal may interrupt. Resumes on the caller's
  // executor; cancellation throws operation_aborted and unregisters.
  platform::async::asio::awaitable<void> fired_after(std::uint64_t generation);

  // Wakes every waiter.
  void notify_waiters();

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  platform::async::detail::WaitList waiters_;
};

}  // namespace corvane_dns::dns

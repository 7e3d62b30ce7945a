#pragma once
// `ResetSignal`: wakes every task waiting on it at the moment it fires; a task that starts waiting
// afterwards waits for the next time. Thread-safe.

#include <cstdint>
#include <memory>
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

  // A registration made now: a `select` source that is ready once the signal has fired after this
  // moment (fired_after(generation()) as a source). The signal must outlive it; one waiter at a time.
  class Registration final : public platform::async::detail::SelectSource {
   public:
    explicit Registration(ResetSignal& signal) : signal_(&signal), generation_(signal.generation()) {}
    bool fired() const { return signal_->generation() > generation_; }
    bool poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) override;
    void unwatch(const platform::async::detail::Wakeup& w) override;

   private:
    ResetSignal* signal_;
    std::uint64_t generation_;
  };

 private:
  mutable std::mutex mu_;
  std::uint64_t generation_ = 0;
  platform::async::detail::WaitList waiters_;
};

}  // namespace corvane_dns::dns

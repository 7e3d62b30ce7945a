/*
 * Keeps a count of firings next to a list of waiters, both under one mutex. A waiter compares the
 * count it remembers and joins the list in a single locked step, so a firing cannot slip in
 * between and be missed.
 */
#include "corvane_dns/dns/reset_signal.h"

#include <boost/asio/this_coro.hpp>

namespace corvane_dns::dns {

namespace asio = platform::async::asio;
using platform::async::detail::Wakeup;
using platform::async::detail::Woken;

std::uint64_t ResetSignal::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

asio::awaitable<void> ResetSignal::fired_after(std::uint64_t generation) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    // Made afresh for every round, since a wakeup ends one wait and the count decides whether to
    // go on.
    auto w = Wakeup::create(ex);
    {
      std::lock_guard lock(mu_);
      if (generation_ > generation) co_return;
      waiters_.add(w);
    }
    try {
      auto wait = w->wait();
      co_await std::move(wait);
    } catch (...) {
      // Cancellation leaves through here, so the list keeps no entry for a wait that has ended.
      std::lock_guard lock(mu_);
      waiters_.remove(*w);
      throw;
    }
  }
}

bool ResetSignal::Registration::poll_or_watch(const std::shared_ptr<platform::async::detail::Wakeup>& w) {
  std::lock_guard lock(signal_->mu_);
  if (signal_->generation_ > generation_) return true;
  signal_->waiters_.add(w);
  return false;
}

void ResetSignal::Registration::unwatch(const platform::async::detail::Wakeup& w) {
  std::lock_guard lock(signal_->mu_);
  signal_->waiters_.remove(w);
}

void ResetSignal::notify_waiters() {
  // Declared before the lock and so destroyed after it: what `wake_all` hands over is let go with
  // the mutex already released.
  Woken woken;
  std::lock_guard lock(mu_);
  ++generation_;
  waiters_.wake_all(woken);
}

}  // namespace corvane_dns::dns

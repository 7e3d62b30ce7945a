#include "platform/async/ctrl_c.h"

#include <csignal>
#include <mutex>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>

namespace platform::async {

class CtrlC::State final : public detail::SelectSource {
 public:
  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (received_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const detail::Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }
  void fire() {
    detail::Woken woken;
    std::lock_guard lock(mu_);
    received_ = true;
    waiters_.wake_all(woken);
  }
  bool received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  mutable std::mutex mu_;
  bool received_ = false;
  detail::WaitList waiters_;
};

// One wait only: after the first SIGINT the object stays ready, and the set is touched by nobody but
// its owner (creating and destroying it), so it needs no strand.
struct CtrlC::Impl {
  explicit Impl(const Executor& ex) : signals(ex, SIGINT) {}
  asio::signal_set signals;  // destroying it restores SIGINT's default once no set holds it
};

CtrlC::CtrlC(const Executor& ex) : state_(std::make_shared<State>()), impl_(std::make_unique<Impl>(ex)) {
  impl_->signals.async_wait([state = state_](const boost::system::error_code& ec, int) {
    if (!ec) state->fire();
  });
}

CtrlC::~CtrlC() = default;

asio::awaitable<void> CtrlC::wait() {
  auto state = state_;
  co_await detail::wait_ready(*state);
}

bool CtrlC::received() const { return state_->received(); }

detail::SelectSource& CtrlC::select_source() { return *state_; }

asio::awaitable<void> ctrl_c() {
  CtrlC armed(co_await asio::this_coro::executor);
  co_await armed.wait();
}

}  // namespace platform::async

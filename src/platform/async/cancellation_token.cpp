#include "platform/async/cancellation_token.h"

#include <mutex>
#include <vector>

namespace platform::async {

class CancellationToken::State final : public detail::SelectSource, public std::enable_shared_from_this<State> {
 public:
  bool poll_or_watch(const std::shared_ptr<detail::Wakeup>& w) override {
    std::lock_guard lock(mu_);
    if (cancelled_) return true;
    waiters_.add(w);
    return false;
  }
  void unwatch(const detail::Wakeup& w) override {
    std::lock_guard lock(mu_);
    waiters_.remove(w);
  }

  void cancel() {
    std::vector<std::weak_ptr<State>> children;
    {
      detail::Woken woken;
      std::lock_guard lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      waiters_.wake_all(woken);
      children.swap(children_);
    }
    for (auto& c : children) {
      if (auto child = c.lock()) child->cancel();
    }
  }
  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }
  // Returns false when already cancelled (the child must then be cancelled by the caller).
  bool adopt(const std::shared_ptr<State>& child) {
    child->parent_ = shared_from_this();
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    // Forget children that are gone, so a long-lived parent does not grow without bound.
    std::erase_if(children_, [](const std::weak_ptr<State>& c) { return c.expired(); });
    children_.push_back(child);
    return true;
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  detail::WaitList waiters_;
  std::vector<std::weak_ptr<State>> children_;
  // A child keeps its parent alive: a token whose every handle is gone still passes a cancellation
  // of its own parent on to its children.
  std::shared_ptr<State> parent_;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }
bool CancellationToken::is_cancelled() const { return state_->cancelled(); }

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  if (!state_->adopt(child)) child->cancel();
  return CancellationToken(std::move(child));
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  co_await detail::wait_ready(*state);
}

detail::SelectSource& CancellationToken::select_source() const { return *state_; }

}  // namespace platform::async

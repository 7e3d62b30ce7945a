#include "platform/async/wakeup.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace platform::async::detail {

using boost::system::error_code;

// The parked completion handler, type-erased by hand: Asio's any_completion_handler takes over the
// handler's cancellation slot, which would replace the wakeup's own cancellation hook.
struct Wakeup::Parked {
  virtual ~Parked() = default;
  virtual void complete(error_code ec) = 0;
};

namespace {

template <class Handler>
struct ParkedHandler final : Wakeup::Parked {
  explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
  void complete(error_code ec) override { std::move(handler)(ec); }
  Handler handler;
};

}  // namespace

std::shared_ptr<Wakeup> Wakeup::create(Executor ex) { return std::make_shared<Wakeup>(std::move(ex)); }

Wakeup::Wakeup(Executor ex) : executor_(std::move(ex)) {}
Wakeup::~Wakeup() = default;

template <class Handler>
void Wakeup::park(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::unique_lock lock(mu_);
  if (fired_) {
    lock.unlock();
    complete(executor_, std::make_unique<ParkedHandler<Handler>>(std::move(handler)), error_code{});
    return;
  }
  // The slot belongs to the waiting coroutine and is only emitted on its executor, like this call.
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel();
    });
  }
  parked_ = std::make_unique<ParkedHandler<Handler>>(std::move(handler));
}

void Wakeup::fire() {
  std::unique_ptr<Parked> parked;
  {
    std::lock_guard lock(mu_);
    fired_ = true;
    parked = std::move(parked_);
  }
  if (parked) complete(executor_, std::move(parked), error_code{});
}

void Wakeup::cancel() {
  std::unique_ptr<Parked> parked;
  const std::function<void()>* hook = nullptr;
  {
    std::lock_guard lock(mu_);
    parked = std::move(parked_);
    hook = on_cancel_;
  }
  if (!parked) return;
  if (hook != nullptr) (*hook)();
  complete(executor_, std::move(parked), asio::error::operation_aborted);
}

asio::awaitable<void> Wakeup::wait() {
  // Named locals, no temporaries with destructors in the co_await expression: GCC 12 destroys those
  // twice.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto initiation = [self = shared_from_this()](auto handler) { self->park(std::move(handler)); };
  auto op = asio::async_initiate<decltype(token), void(error_code)>(std::move(initiation), token);
  std::tuple<error_code> result = co_await std::move(op);
  if (std::get<0>(result)) throw boost::system::system_error(std::get<0>(result));
}

// The waiter never runs inside fire() or cancel(): it is resumed through its own executor.
void Wakeup::complete(Executor& ex, std::unique_ptr<Parked> parked, boost::system::error_code ec) {
  asio::post(ex, [parked = std::move(parked), ec]() mutable { parked->complete(ec); });
}

void WaitList::remove(const Wakeup& w) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& p) { return p.get() == &w; });
  if (it != waiters_.end()) waiters_.erase(it);
}

void WaitList::wake_all(Woken& out) {
  for (auto& w : waiters_) out.list.push_back(std::move(w));
  waiters_.clear();
}

Woken::~Woken() {
  for (auto& w : list) w->fire();
}

namespace {

// Unregisters a wakeup from every source it was registered with, also when the wait is abandoned.
class Registration {
 public:
  Registration(const std::vector<SelectSource*>& sources, const Wakeup& w) : sources_(sources), w_(w) {}
  ~Registration() {
    for (std::size_t i = 0; i < count_; ++i) sources_[order_[i]]->unwatch(w_);
  }
  void watched(std::size_t index) { order_[count_++] = index; }
  void reserve(std::size_t n) { order_.resize(n); }

 private:
  const std::vector<SelectSource*>& sources_;
  const Wakeup& w_;
  std::vector<std::size_t> order_;
  std::size_t count_ = 0;
};

}  // namespace

asio::awaitable<std::size_t> wait_ready(std::vector<SelectSource*> sources, std::size_t first,
                                        const std::function<void()>* on_cancel) {
  const std::size_t n = sources.size();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto w = Wakeup::create(ex);
    w->on_cancel(on_cancel);
    Registration reg(sources, *w);
    reg.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (first + k) % n;
      if (sources[i]->poll_or_watch(w)) co_return i;
      reg.watched(i);
    }
    co_await w->wait();
  }
}

asio::awaitable<std::size_t> wait_ready(std::vector<SelectSource*> sources, std::size_t first) {
  return wait_ready(std::move(sources), first, nullptr);
}

// The one-source wait of every channel, oneshot and handle: the loop of the general wait without its
// lists, so a wait costs one wakeup and no other allocation.
asio::awaitable<void> wait_ready(SelectSource& source) {
  struct Watching {
    SelectSource& source;
    const Wakeup& w;
    ~Watching() { source.unwatch(w); }  // also when the wait is abandoned
  };
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto w = Wakeup::create(ex);
    if (source.poll_or_watch(w)) co_return;
    Watching watching{source, *w};
    co_await w->wait();
  }
}

}  // namespace platform::async::detail

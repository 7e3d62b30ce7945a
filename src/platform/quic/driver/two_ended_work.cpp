/*
 * Splits a batch of items between the owner's thread, which claims them from index 0 upward, and a
 * helper thread, which claims them from the last index down until the two meet. A compare-and-swap
 * on the item's state decides who does it, so no item is claimed by both. start() publishes a
 * batch through posted_, run() picks it up once wait_for_batch() sees it, and take() followed by
 * end_batch() settles it for the owner. The mutex and condition variable serve only the helper's
 * sleep.
 */
#include "platform/quic/driver/two_ended_work.h"

#include <pthread.h>

#include <string>

#include "platform/error/assert.h"

namespace platform::quic::driver::detail {
namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

TwoEndedWork::TwoEndedWork(const char* thread_name)
    : thread_([this, name = std::string(thread_name)] {
        pthread_setname_np(pthread_self(), name.c_str());
        run();
      }) {}

TwoEndedWork::~TwoEndedWork() {
  for (std::size_t k = 0; k < kSlots; ++k) end_batch(static_cast<int>(k));
  {
    std::lock_guard lock(mu_);
    ending_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
  thread_.join();
}

int TwoEndedWork::next_slot() const noexcept {
  const auto k = static_cast<std::size_t>(next_ % kSlots);
  const Slot& slot = slots_[k];
  // The acquire pairs with the helper's release when it leaves the batch: once busy reads false,
  // the helper is done reading the slot and start() may overwrite it.
  return slot.started || slot.busy.load(std::memory_order_acquire) ? -1 : static_cast<int>(k);
}

int TwoEndedWork::start(std::size_t count, Work work, void* context) {
  const int slot_index = next_slot();
  if (count == 0 || count > kMaxItems || slot_index < 0) return -1;
  const auto k = static_cast<std::size_t>(slot_index);
  Slot& slot = slots_[k];
  slot.count = count;
  slot.work = work;
  slot.context = context;
  for (std::size_t i = 0; i < count; ++i) slot.state[i].store(kFree, std::memory_order_relaxed);
  slot.busy.store(true, std::memory_order_relaxed);
  slot.started = true;
  ++next_;
  // This release publishes the relaxed writes to the slot above; the helper reads them only after
  // its acquire load of posted_.
  posted_.store(next_, std::memory_order_release);
  // The helper sets sleeping_ and checks posted_ under this lock, so it either sees the new batch
  // before it waits or is seen sleeping here and woken.
  std::unique_lock lock(mu_);
  if (sleeping_) {
    lock.unlock();
    wake_.notify_one();
  }
  return static_cast<int>(k);
}

std::uint8_t TwoEndedWork::settle(Slot& slot, std::size_t i) {
  std::uint8_t s = kFree;
  if (slot.state[i].compare_exchange_strong(s, kTaken, std::memory_order_acq_rel, std::memory_order_acquire))
    return kTaken;
  // An item takes about a microsecond; a helper that takes much longer was preempted, and the core
  // is better given up than spun on.
  for (int spins = 0; (s = slot.state[i].load(std::memory_order_acquire)) == kWorking; ++spins) {
    if (spins < kSpinsBeforeYield) relax();
    else std::this_thread::yield();
  }
  return s;
}

bool TwoEndedWork::take(int slot, std::size_t i) {
  if (slot < 0) return false;
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  return s.started && i < s.count && settle(s, i) == kDone;
}

void TwoEndedWork::end_batch(int slot) {
  if (slot < 0) return;
  Slot& s = slots_[static_cast<std::size_t>(slot)];
  if (!s.started) return;
  for (std::size_t i = 0; i < s.count; ++i) settle(s, i);
  s.started = false;
}

bool TwoEndedWork::wait_for_batch() {
  const auto watch_until = std::chrono::steady_clock::now() + kWatch;
  for (int spins = 0; posted_.load(std::memory_order_acquire) == served_; ++spins) {
    if (ending_.load(std::memory_order_relaxed)) return false;
    relax();
    // The clock is read only on every 64th spin, to keep the watch cheap.
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= watch_until) {
      std::unique_lock lock(mu_);
      sleeping_ = true;
      wake_.wait(lock, [this] {
        return posted_.load(std::memory_order_acquire) != served_ || ending_.load(std::memory_order_relaxed);
      });
      sleeping_ = false;
      return posted_.load(std::memory_order_acquire) != served_;
    }
  }
  return true;
}

void TwoEndedWork::run() {
  while (wait_for_batch()) {
    Slot& slot = slots_[static_cast<std::size_t>(served_ % kSlots)];
    const std::size_t count = slot.count;
    const Work work = slot.work;
    void* const context = slot.context;
    // With 4 items, if the owner has claimed 0 and 1, the helper does 3 and 2, fails to claim 1
    // and leaves. An item marked kFailed makes take() return false, so the owner does it.
    for (std::size_t i = count; i-- > 0;) {
      std::uint8_t s = kFree;
      if (!slot.state[i].compare_exchange_strong(s, kWorking, std::memory_order_acq_rel, std::memory_order_relaxed))
        break;  // the owner took it, and all before it
      const bool done = work(context, i);
      slot.state[i].store(done ? kDone : kFailed, std::memory_order_release);
    }
    ++served_;
    slot.busy.store(false, std::memory_order_release);
  }
}

}  // namespace platform::quic::driver::detail

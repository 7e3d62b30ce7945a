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
  end_batch();
  {
    std::lock_guard lock(mu_);
    ending_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_one();
  thread_.join();
}

bool TwoEndedWork::start(std::size_t count, Work work, void* context) {
  KESTRUNE_ASSERT(!started_, "one batch at a time");
  if (count == 0 || count > kMaxItems || busy_.load(std::memory_order_acquire)) return false;
  count_ = count;
  work_ = work;
  context_ = context;
  for (std::size_t i = 0; i < count; ++i) state_[i].store(kFree, std::memory_order_relaxed);
  busy_.store(true, std::memory_order_relaxed);
  started_ = true;
  posted_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_);
  if (sleeping_) {
    lock.unlock();
    wake_.notify_one();
  }
  return true;
}

std::uint8_t TwoEndedWork::settle(std::size_t i) {
  std::uint8_t s = kFree;
  if (state_[i].compare_exchange_strong(s, kTaken, std::memory_order_acq_rel, std::memory_order_acquire)) return kTaken;
  // An item takes about a microsecond; a helper that takes much longer was preempted, and the core
  // is better given up than spun on.
  for (int spins = 0; (s = state_[i].load(std::memory_order_acquire)) == kWorking; ++spins) {
    if (spins < kSpinsBeforeYield) relax();
    else std::this_thread::yield();
  }
  return s;
}

bool TwoEndedWork::take(std::size_t i) { return started_ && i < count_ && settle(i) == kDone; }

void TwoEndedWork::end_batch() {
  if (!started_) return;
  for (std::size_t i = 0; i < count_; ++i) settle(i);
  started_ = false;
}

bool TwoEndedWork::wait_for_batch() {
  const auto watch_until = std::chrono::steady_clock::now() + kWatch;
  for (int spins = 0; !posted_.load(std::memory_order_acquire); ++spins) {
    if (ending_.load(std::memory_order_relaxed)) return false;
    relax();
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= watch_until) {
      std::unique_lock lock(mu_);
      sleeping_ = true;
      wake_.wait(lock, [this] {
        return posted_.load(std::memory_order_acquire) || ending_.load(std::memory_order_relaxed);
      });
      sleeping_ = false;
      if (!posted_.load(std::memory_order_acquire)) return false;
      break;
    }
  }
  posted_.store(false, std::memory_order_relaxed);
  return true;
}

void TwoEndedWork::run() {
  while (wait_for_batch()) {
    const std::size_t count = count_;
    const Work work = work_;
    void* const context = context_;
    for (std::size_t i = count; i-- > 0;) {
      std::uint8_t s = kFree;
      if (!state_[i].compare_exchange_strong(s, kWorking, std::memory_order_acq_rel, std::memory_order_relaxed))
        break;  // the owner took it, and all before it
      const bool done = work(context, i);
      state_[i].store(done ? kDone : kFailed, std::memory_order_release);
    }
    busy_.store(false, std::memory_order_release);
  }
}

}  // namespace platform::quic::driver::detail

#include "platform/quic/driver/open_ahead.h"

#include <algorithm>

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

ParallelOpener::ParallelOpener()
    : out_(kMaxDatagrams * 1500), thread_([this] {
        pthread_setname_np(pthread_self(), "kestrune-open");
        run();
      }) {}

ParallelOpener::~ParallelOpener() {
  if (started_) end_batch();
  {
    std::lock_guard lock(mu_);
    ending_.store(true, std::memory_order_relaxed);
  }
  work_.notify_one();
  thread_.join();
}

bool ParallelOpener::start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys) {
  KESTRUNE_ASSERT(!started_, "one batch at a time");
  if (stride == 0 || busy_.load(std::memory_order_acquire)) return false;
  const std::size_t count = (batch.size() + stride - 1) / stride;
  if (count > kMaxDatagrams || count * stride > out_.size()) return false;
  batch_ = batch;
  stride_ = stride;
  count_ = count;
  keys_ = std::move(keys);
  for (std::size_t i = 0; i < count; ++i) state_[i].store(kFree, std::memory_order_relaxed);
  busy_.store(true, std::memory_order_relaxed);
  started_ = true;
  posted_.store(true, std::memory_order_release);
  std::unique_lock lock(mu_);
  if (sleeping_) {
    lock.unlock();
    work_.notify_one();
  }
  return true;
}

std::uint8_t ParallelOpener::settle(std::size_t i) {
  std::uint8_t s = kFree;
  if (state_[i].compare_exchange_strong(s, kTaken, std::memory_order_acq_rel, std::memory_order_acquire)) return kTaken;
  while ((s = state_[i].load(std::memory_order_acquire)) == kOpening) relax();
  return s;
}

const OpenedAhead* ParallelOpener::take(std::size_t i) {
  if (!started_ || i >= count_) return nullptr;
  return settle(i) == kOpened ? &opened_[i] : nullptr;
}

void ParallelOpener::end_batch() {
  if (!started_) return;
  for (std::size_t i = 0; i < count_; ++i) settle(i);
  started_ = false;
  keys_ = OpenAheadKeys{};  // the keys' last reference stays on the caller's thread
}

bool ParallelOpener::wait_for_batch() {
  const auto watch_until = std::chrono::steady_clock::now() + kWatch;
  for (int spins = 0; !posted_.load(std::memory_order_acquire); ++spins) {
    if (ending_.load(std::memory_order_relaxed)) return false;
    relax();
    if ((spins & 63) == 63 && std::chrono::steady_clock::now() >= watch_until) {
      std::unique_lock lock(mu_);
      sleeping_ = true;
      work_.wait(lock, [this] {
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

void ParallelOpener::run() {
  for (;;) {
    std::span<const std::uint8_t> batch;
    std::size_t stride = 0, count = 0;
    if (!wait_for_batch()) return;
    batch = batch_;
    stride = stride_;
    count = count_;
    // From the back: the caller works from the front, so the two meet once and the caller waits at
    // most for the packet where they meet.
    for (std::size_t i = count; i-- > 0;) {
      std::uint8_t s = kFree;
      if (!state_[i].compare_exchange_strong(s, kOpening, std::memory_order_acq_rel, std::memory_order_relaxed))
        break;  // the caller took it, and all before it
      const std::size_t at = i * stride;
      const std::size_t len = std::min(stride, batch.size() - at);
      const bool ok = open_ahead(batch.subspan(at, len), keys_, std::span(out_.data() + at, len), opened_[i]);
      state_[i].store(ok ? kOpened : kFailed, std::memory_order_release);
    }
    busy_.store(false, std::memory_order_release);
  }
}

}  // namespace platform::quic::driver::detail

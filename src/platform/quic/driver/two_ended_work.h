#pragma once
// Internal to the driver: batches of independent items worked from both ends, the owner's thread
// from the front and a helper thread of its own from the back.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/udp/udp_socket.h"

namespace platform::quic::driver::detail {

// The owner takes a batch's items in order; each one the helper has not begun it does itself. So the
// two meet once per batch, the owner waits at most for the one item the helper is working on there,
// and a helper that is slow to start costs nothing but the claims. The items' work must touch
// disjoint state (their own packets of a buffer).
//
// Two batches may be started at once: the owner starts the next one before it works through the
// current one, and the helper, done with the current one's back, goes on with the next one's while
// the owner is still busy with the current one. The helper takes batches in the order they started.
class TwoEndedWork {
 public:
  static constexpr std::size_t kMaxItems = udp::UdpSocket::kMaxSegments;
  static constexpr std::size_t kSlots = 2;
  // Does item i on the helper's thread; false: it could not, the owner does it.
  using Work = bool (*)(void* context, std::size_t i);

  explicit TwoEndedWork(const char* thread_name);
  // Ends the started batches, then the helper.
  ~TwoEndedWork();
  TwoEndedWork(const TwoEndedWork&) = delete;
  TwoEndedWork& operator=(const TwoEndedWork&) = delete;

  // The slot the next batch would take, or -1 while there is none: both slots are started, or the
  // helper is still inside the slot's previous batch.
  int next_slot() const noexcept;
  // Starts a batch of `count` items (at most kMaxItems) in next_slot(); `work` and what `context`
  // points to must stay valid until end_batch. Returns the batch's slot, or -1, and nothing started.
  int start(std::size_t count, Work work, void* context);
  // Item i of the batch in `slot`: true when the helper did it, false when the caller is to.
  bool take(int slot, std::size_t i);
  // Ends the batch in `slot`: from now on the helper touches nothing of it.
  void end_batch(int slot);
  bool started(int slot) const noexcept { return slots_[static_cast<std::size_t>(slot)].started; }

 private:
  enum : std::uint8_t { kFree, kWorking, kDone, kFailed, kTaken };
  // Between batches of a bulk transfer the helper watches briefly for the next one before it
  // sleeps, so a batch that follows at once needs no wake-up. Watching longer saved no time on a
  // whole receive (10 us against 100 us, 18 pairs) and cost a bulk receiver a seventh more CPU.
  static constexpr auto kWatch = std::chrono::microseconds(10);
  static constexpr int kSpinsBeforeYield = 2000;

  struct Slot {
    std::array<std::atomic<std::uint8_t>, kMaxItems> state{};
    // The batch, written by the owner only while the helper is outside it.
    std::size_t count = 0;
    Work work = nullptr;
    void* context = nullptr;
    bool started = false;           // the owner's: a batch is started and not ended
    std::atomic<bool> busy{false};  // set by start, cleared by the helper as it leaves the batch
  };

  void run();
  // Waits for the next batch (false: the end). The batch's fields are the owner's until then.
  bool wait_for_batch();
  // Claims item i of `slot` for the caller, or waits until the helper has done with it; its final state.
  static std::uint8_t settle(Slot& slot, std::size_t i);

  std::array<Slot, kSlots> slots_;
  std::uint64_t next_ = 0;  // the owner's: batches started so far (the next one's slot is next_ % kSlots)
  std::uint64_t served_ = 0;  // the helper's: batches it has left
  std::atomic<std::uint64_t> posted_{0};  // batches started, published to the helper
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool sleeping_ = false;  // under mu_: the helper waits on wake_
  std::thread thread_;
};

}  // namespace platform::quic::driver::detail

#pragma once
// Internal to the driver: a batch of independent items worked from both ends, the owner's thread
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

// The owner takes the items in order; each one the helper has not begun it does itself. So the two
// meet once per batch, the owner waits at most for the one item the helper is working on there, and
// a helper that is slow to start costs nothing but the claims. The items' work must touch disjoint
// state (their own packets of a buffer).
class TwoEndedWork {
 public:
  static constexpr std::size_t kMaxItems = udp::UdpSocket::kMaxSegments;
  // Does item i on the helper's thread; false: it could not, the owner does it.
  using Work = bool (*)(void* context, std::size_t i);

  explicit TwoEndedWork(const char* thread_name);
  // Ends the helper once it has left its batch.
  ~TwoEndedWork();
  TwoEndedWork(const TwoEndedWork&) = delete;
  TwoEndedWork& operator=(const TwoEndedWork&) = delete;

  // Starts a batch of `count` items (at most kMaxItems); `work` and what `context` points to must
  // stay valid until end_batch. False, and nothing started, while the helper is still inside the
  // previous batch.
  bool start(std::size_t count, Work work, void* context);
  // Item i of the started batch: true when the helper did it, false when the caller is to.
  bool take(std::size_t i);
  // Ends the started batch: from now on the helper touches nothing of it.
  void end_batch();
  bool started() const noexcept { return started_; }

 private:
  enum : std::uint8_t { kFree, kWorking, kDone, kFailed, kTaken };
  // Between batches of a bulk transfer the helper watches for the next one for a while before it
  // sleeps: batches follow each other within tens of microseconds, and a wake-up takes about as long.
  static constexpr auto kWatch = std::chrono::microseconds(30);
  static constexpr int kSpinsBeforeYield = 2000;

  void run();
  // Waits for the next batch (false: the end). The batch's fields are the owner's until then.
  bool wait_for_batch();
  // Claims item i for the caller, or waits until the helper has done with it; its final state.
  std::uint8_t settle(std::size_t i);

  std::array<std::atomic<std::uint8_t>, kMaxItems> state_{};
  // The batch, written by the owner only while the helper is outside a batch.
  std::size_t count_ = 0;
  Work work_ = nullptr;
  void* context_ = nullptr;
  bool started_ = false;           // the owner's: a batch is started and not ended
  std::atomic<bool> busy_{false};  // set by start, cleared by the helper as it leaves the batch
  std::atomic<bool> posted_{false};
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  bool sleeping_ = false;  // under mu_: the helper waits on wake_
  std::thread thread_;
};

}  // namespace platform::quic::driver::detail

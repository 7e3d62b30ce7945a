#pragma once
// Internal to the driver: the thread that opens a large received batch's packets ahead of their
// connection (see open_ahead in platform/quic/packet_protection.h).

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/quic/packet_protection.h"
#include "platform/udp/udp_socket.h"

namespace platform::quic::driver::detail {

// Decryption is most of a bulk receiver's work per packet. While the driver hands a batch's datagrams
// to the endpoint from the front (opening them itself), this thread opens them from the back into
// copies; the driver takes each copy where it finds one. So the two meet once per batch, the driver
// waits at most for the one packet the thread is opening there, and a thread that is slow to start
// costs nothing but the claims.
class ParallelOpener {
 public:
  static constexpr std::size_t kMaxDatagrams = udp::UdpSocket::kMaxSegments;

  ParallelOpener();
  // Ends the thread once it has left its batch.
  ~ParallelOpener();
  ParallelOpener(const ParallelOpener&) = delete;
  ParallelOpener& operator=(const ParallelOpener&) = delete;

  // Starts opening the datagrams of `batch` (datagram i begins at i * stride; the last may be
  // shorter) with `keys`; `batch` must stay unchanged until end_batch. False, and nothing started,
  // while the thread is still inside the previous batch.
  bool start(std::span<const std::uint8_t> batch, std::size_t stride, OpenAheadKeys keys);
  // Datagram i of the started batch opened ahead, or null when the caller is to open it itself (the
  // thread has not begun it, or it did not open). Valid until end_batch.
  const OpenedAhead* take(std::size_t i);
  // Ends the started batch: from now on the thread touches neither the batch nor the results.
  void end_batch();

 private:
  enum : std::uint8_t { kFree, kOpening, kOpened, kFailed, kTaken };
  void run();
  // Waits for the next batch (false: the end). The batch's fields are the caller's until then.
  bool wait_for_batch();
  static constexpr auto kWatch = std::chrono::microseconds(50);
  // Claims datagram i for the caller, or waits until the thread has done with it; its final state.
  std::uint8_t settle(std::size_t i);

  std::array<std::atomic<std::uint8_t>, kMaxDatagrams> state_{};
  std::array<OpenedAhead, kMaxDatagrams> opened_{};
  std::vector<std::uint8_t> out_;  // datagram i's header and plaintext at i * stride
  // The batch, written by the caller only while the thread is outside a batch.
  std::span<const std::uint8_t> batch_;
  std::size_t stride_ = 0;
  std::size_t count_ = 0;
  OpenAheadKeys keys_;
  bool started_ = false;             // the caller's: a batch is started and not ended
  std::atomic<bool> busy_{false};    // set by start, cleared by the thread as it leaves the batch
  // A batch posted and not yet begun. Between batches of a bulk transfer the thread watches it for
  // a while before it sleeps: batches follow each other within tens of microseconds, and a wake-up
  // takes about as long.
  std::atomic<bool> posted_{false};
  std::atomic<bool> ending_{false};
  std::mutex mu_;
  std::condition_variable work_;
  bool sleeping_ = false;  // under mu_: the thread waits on work_
  std::thread thread_;
};

}  // namespace platform::quic::driver::detail

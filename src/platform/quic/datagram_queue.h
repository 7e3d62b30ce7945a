#pragma once
// A bounded first-in first-out queue of unreliable datagrams (the payloads of DATAGRAM frames), one
// for each direction of a connection.
//
// The bound counts payload bytes. Datagrams carry no promise of delivery, so a push that would exceed
// the bound drops the oldest datagrams to make room (the newest are the ones a sender still cares
// about); a datagram larger than the whole bound is refused. `dropped` counts what was thrown away.

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/quic/wire.h"

namespace platform::quic {

class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Queues `datagram`; false (and nothing changes) when it alone exceeds the bound.
  bool push(Bytes datagram);
  std::optional<Bytes> pop();
  // The oldest datagram, or null.
  const Bytes* front() const { return queue_.empty() ? nullptr : &queue_.front(); }
  bool empty() const noexcept { return queue_.empty(); }
  std::size_t size() const noexcept { return queue_.size(); }
  std::size_t bytes() const noexcept { return bytes_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

 private:
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<Bytes> queue_;
};

}  // namespace platform::quic

/*
 * Holds datagrams in arrival order and keeps bytes_ equal to the sum of their sizes, which push
 * uses to evict from the front.
 */
#include "platform/quic/datagram_queue.h"

namespace platform::quic {

bool DatagramQueue::push(Bytes datagram) {
  if (datagram.size() > max_bytes_) return false;
  // With a bound of 100 and 60 and 30 queued, pushing 50 drops the 60 and ends at 80. The loop
  // cannot empty the queue and continue, since the size check above guarantees a fit at zero
  // bytes.
  while (bytes_ + datagram.size() > max_bytes_) {
    bytes_ -= queue_.front().size();
    queue_.pop_front();
    ++dropped_;
  }
  bytes_ += datagram.size();
  queue_.push_back(std::move(datagram));
  return true;
}

std::optional<Bytes> DatagramQueue::pop() {
  if (queue_.empty()) return std::nullopt;
  Bytes d = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= d.size();
  return d;
}

}  // namespace platform::quic

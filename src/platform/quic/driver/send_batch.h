#pragma once
// Internal to the driver: the segmented sends it builds, and the thread that seals and sends them
// while the driver builds the next ones.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/quic/driver/datagram_socket.h"
#include "platform/quic/packet_protection.h"
#include "platform/quic/peer_address.h"

namespace platform::quic::driver::detail {

// Datagrams of one segmented send: equal-size ones to one destination (the last may be shorter).
struct SendBatch {
  PeerAddress destination;
  std::optional<IpAddress> src_ip;
  Ecn ecn = Ecn::NotEct;
  Bytes data;
  std::size_t segment = 0;
  std::size_t count = 0;
  bool closed = false;  // a shorter datagram ended it
  // Packets in `data` still to be sealed before it goes out (offsets into `data`).
  std::vector<DeferredSeal> seals;
};

// Seals what the batch left unsealed and sends it (a send failure is only logged: the socket drops
// what it cannot send, and loss recovery answers for it). The seals stay in the batch, applied: it is
// sent once, and whoever reuses it clears them.
void send_batch(DatagramSender& sender, SendBatch& b);

// A thread of the endpoint's own that seals and sends its batches in the order they are handed over,
// so the AEAD and the kernel's send of one batch overlap the driver building the next. Sealing and
// sending are most of a bulk sender's work per packet; the driver keeps receiving, acknowledging and
// building. While batches wait for the thread, the driver seals the ones it hands over itself (on the
// keys' own lanes, with the bytes still in its cache) rather than let the queue grow: the sealing
// goes wherever there is time for it. A few batches wait at most: the driver waits for room beyond
// them, so a sender that cannot keep up holds the builder back instead of letting datagrams pile up.
class OffThreadSender {
 public:
  // `sender` must outlive this object and is used only by its thread from now on.
  explicit OffThreadSender(DatagramSender& sender);
  // Seals and sends what was handed over, then ends the thread.
  ~OffThreadSender();
  OffThreadSender(const OffThreadSender&) = delete;
  OffThreadSender& operator=(const OffThreadSender&) = delete;

  // Takes `batch` over and leaves in its place an empty one whose buffers can hold a whole
  // segmented send again. Seals it first while the thread has kSealOnCallerFrom batches still to
  // send (the caller must own the keys: the driver's thread); waits while it has kMaxWaiting.
  void submit(SendBatch& batch);

  static constexpr std::size_t kMaxWaiting = 16;
  // From this many batches waiting, submit seals the batch on the caller's thread.
  static constexpr std::size_t kSealOnCallerFrom = 2;

  // Whether a thread of its own can pay: the calling thread may run on more than one core (on one,
  // the two threads would only take turns).
  static bool pays_off();

 private:
  void run();

  DatagramSender& sender_;
  std::mutex mu_;
  std::condition_variable work_;  // the thread waits for a batch or the end
  std::condition_variable room_;  // submit waits for room
  std::deque<SendBatch> waiting_;
  std::vector<SendBatch> spare_;  // sent batches whose buffers the next submits reuse
  bool idle_ = false;             // the thread waits on `work_`
  bool full_wait_ = false;        // submit waits on `room_`
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace platform::quic::driver::detail

#pragma once
// The send side of one stream's data (or one encryption level's CRYPTO data): bytes written by the
// application, which of them still have to go out (never sent, or sent in a packet declared lost),
// and which the peer acknowledged. Acknowledged bytes at the front are released.
//
// The bytes are held as a sequence of segments, each a run of one buffer. A copying write appends to
// the buffer's own blocks (fixed-size, reused once released, so a long stream neither copies its data
// around nor keeps faulting in fresh memory); a shared write adopts the writer's buffer as a segment
// of its own, and packets are sealed straight from it. A segment is released (its buffer's reference
// dropped) once the peer acknowledged all of it. A chunk never spans two segments.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/quic/wire.h"

namespace platform::quic {

// An immutable buffer a writer hands to a stream instead of copying it: the stream keeps a reference
// until the peer acknowledged the bytes it took from it (or the stream is gone). Nobody may change
// the bytes once handed over.
using SharedBytes = std::shared_ptr<const Bytes>;

class SendStreamBuffer {
 public:
  struct Chunk {
    std::uint64_t offset;
    ByteSpan data;  // borrowed; valid until the next call that changes the buffer
    bool fin;
  };

  static constexpr std::size_t kBlockSize = 256 * 1024;

  // Copies `data` in.
  void write(ByteSpan data);
  // Takes `data`, which lies within `*buffer`, without copying it; keeps `buffer` alive while any of
  // those bytes is unacknowledged. Precondition: `buffer` is non-null when `data` is non-empty.
  void write_shared(SharedBytes buffer, ByteSpan data);
  // No more data follows; the final size is what was written.
  void finish();
  bool finished() const noexcept { return fin_; }
  std::uint64_t written() const noexcept { return end_; }
  // Bytes written from the first one the peer has not acknowledged on (what the stream holds for it).
  std::uint64_t unacked() const noexcept {
    return end_ - (!acked_.empty() && acked_.begin()->first == 0 ? acked_.begin()->second : 0);
  }

  // Whether anything (data or a bare FIN) waits to be sent.
  bool has_pending() const noexcept { return data_pending() || fin_pending_; }
  // The lowest pending offset (where the next chunk would start).
  std::optional<std::uint64_t> pending_offset() const noexcept {
    if (!resend_.empty()) return resend_.begin()->first;
    if (sent_upto_ < end_) return sent_upto_;
    if (fin_pending_) return end_;
    return std::nullopt;
  }
  // The next chunk to send, at most `max` bytes and never past `limit` (flow control: an absolute
  // offset). Marks it sent. nullopt when nothing can go.
  std::optional<Chunk> emit(std::size_t max, std::uint64_t limit);

  // The stream was reset (by us, or for the peer's STOP_SENDING): nothing is sent again, so every
  // held byte (and every writer's buffer) is let go at once. Counters stay; later losses are ignored.
  void abandon();

  void on_acked(std::uint64_t offset, std::uint64_t length, bool fin);
  void on_lost(std::uint64_t offset, std::uint64_t length, bool fin);
  // Every byte and the FIN were acknowledged (an empty stream: just the FIN).
  bool all_acked() const noexcept {
    return fin_ && fin_acked_ &&
           (end_ == 0 || (acked_.size() == 1 && acked_.begin()->first == 0 && acked_.begin()->second == end_));
  }
  bool all_acked_or_empty() const noexcept { return acked_.empty() ? end_ == 0 : all_acked(); }

 private:
  static void add_range(std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t lo, std::uint64_t hi);
  static void remove_range(std::map<std::uint64_t, std::uint64_t>& set, std::uint64_t lo, std::uint64_t hi);
  void release_acked_prefix();
  void append_segment(SharedBytes buffer, std::size_t start, std::size_t len, bool own);

  // One run of stream bytes: [start, start + len) of *buffer, at stream offset `offset`. The pointer
  // is taken at each emit, so an own block may grow (and move) while it is written.
  struct Segment {
    std::uint64_t offset;
    SharedBytes buffer;
    std::size_t start;
    std::size_t len;
    bool own;  // one of this buffer's blocks (reusable once released)
  };

  // Bytes from base_ on, contiguous and in order.
  std::deque<Segment> segments_;
  std::shared_ptr<Bytes> tail_;              // the own block copying writes append to (or null)
  std::vector<std::shared_ptr<Bytes>> spare_;  // released own blocks kept for reuse
  std::uint64_t base_ = 0;     // offset of the first byte still held
  std::uint64_t end_ = 0;      // total written
  // What waits to be sent: [lo, hi) ranges sent before and lost (all below sent_upto_), then
  // everything from sent_upto_ on, never sent yet. Fresh bytes thus cost no range bookkeeping.
  std::map<std::uint64_t, std::uint64_t> resend_;
  std::uint64_t sent_upto_ = 0;
  // Where the segment holding sent_upto_ was found last, counted in segments since the first one
  // ever written (popped_ of them are gone from the front): fresh bytes are found without a search.
  std::uint64_t fresh_segment_ = 0;
  std::uint64_t popped_ = 0;
  bool data_pending() const noexcept { return !resend_.empty() || sent_upto_ < end_; }
  std::map<std::uint64_t, std::uint64_t> acked_;    // [lo, hi) acknowledged
  bool fin_ = false;
  bool fin_pending_ = false;
  bool fin_acked_ = false;
  bool abandoned_ = false;
};

}  // namespace platform::quic

#pragma once
// The send side of one stream's data (or one encryption level's CRYPTO data): bytes written by the
// application, which of them still have to go out (never sent, or sent in a packet declared lost),
// and which the peer acknowledged. Acknowledged bytes at the front are released.
//
// The bytes are kept in fixed-size blocks: releasing moves nothing, and released blocks are reused
// for later writes, so a long stream neither copies its buffered data around nor keeps faulting in
// fresh memory. A chunk never spans two blocks.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>
#include <optional>

#include "platform/quic/wire.h"

namespace platform::quic {

class SendStreamBuffer {
 public:
  struct Chunk {
    std::uint64_t offset;
    ByteSpan data;  // borrowed; valid until the next call that changes the buffer
    bool fin;
  };

  static constexpr std::size_t kBlockSize = 256 * 1024;

  void write(ByteSpan data);
  // No more data follows; the final size is what was written.
  void finish();
  bool finished() const noexcept { return fin_; }
  std::uint64_t written() const noexcept { return end_; }
  // Bytes written from the first one the peer has not acknowledged on (what the stream holds for it).
  std::uint64_t unacked() const noexcept {
    return end_ - (!acked_.empty() && acked_.begin()->first == 0 ? acked_.begin()->second : 0);
  }

  // Whether anything (data or a bare FIN) waits to be sent.
  bool has_pending() const noexcept { return !pending_.empty() || fin_pending_; }
  // The lowest pending offset (where the next chunk would start).
  std::optional<std::uint64_t> pending_offset() const;
  // The next chunk to send, at most `max` bytes and never past `limit` (flow control: an absolute
  // offset). Marks it sent. nullopt when nothing can go.
  std::optional<Chunk> emit(std::size_t max, std::uint64_t limit);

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

  // Bytes from base_ on: every block is full (kBlockSize) except the last.
  std::deque<Bytes> blocks_;
  std::vector<Bytes> spare_;   // released blocks kept for reuse
  std::uint64_t base_ = 0;     // offset of blocks_[0][0], a multiple of kBlockSize
  std::uint64_t end_ = 0;      // total written
  std::map<std::uint64_t, std::uint64_t> pending_;  // [lo, hi) to send
  std::map<std::uint64_t, std::uint64_t> acked_;    // [lo, hi) acknowledged
  bool fin_ = false;
  bool fin_pending_ = false;
  bool fin_acked_ = false;
};

}  // namespace platform::quic

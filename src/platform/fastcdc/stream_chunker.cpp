/*
 * Cuts a byte stream into chunks through a window of the buffer, start_ to end_, holding bytes
 * read but not yet handed out. next() refills when the window is short, lets find_cut choose a
 * length and moves start_ past it. The returned chunk stays in the buffer, where a later refill
 * can overwrite it.
 */
#include "platform/fastcdc/stream_chunker.h"

#include <cstring>

#include "platform/fastcdc/fastcdc.h"

namespace platform::fastcdc {

static_assert(StreamChunker::kBufferSize >= kMaxSize, "a whole search window fits the buffer");

StreamChunker::StreamChunker(Reader reader) : reader_(std::move(reader)), buffer_(kBufferSize) {}

error::Result<void> StreamChunker::refill() {
  // Keep the unread tail and fill the buffer behind it until full or the stream ends.
  if (start_ > 0) {
    // The tail may overlap its destination, which memcpy does not allow.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ < buffer_.size() && !ended_) {
    auto got = reader_(std::span<std::uint8_t>(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) return tl::unexpected(std::move(got.error()));
    if (*got == 0) {
      ended_ = true;
    } else {
      end_ += *got;
    }
  }
  return {};
}

error::Result<std::optional<std::span<const std::uint8_t>>> StreamChunker::next() {
  // A full buffer of 1,048,576 bytes yields at least four chunks before this needs another refill,
  // since each takes at most 262,144.
  if (end_ - start_ < kMaxSize && !ended_) {
    if (auto r = refill(); !r) return tl::unexpected(std::move(r.error()));
  }
  const std::size_t avail = end_ - start_;
  if (avail == 0) return std::optional<std::span<const std::uint8_t>>();
  const std::span<const std::uint8_t> window(buffer_.data() + start_, avail < kMaxSize ? avail : kMaxSize);
  const std::size_t len = find_cut(window);
  start_ += len;
  return std::optional<std::span<const std::uint8_t>>(window.first(len));
}

}  // namespace platform::fastcdc

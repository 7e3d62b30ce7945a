#pragma once
// `Bytes`: an immutable, shared byte buffer, or a slice of one. Copies and slices share the buffer
// (no byte is copied); the buffer lives as long as any of them. Used for the data that store
// messages and their items carry (imported buffers, chunk groups of a verified export).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/error/assert.h"

namespace corvane_blobs::util {

class Bytes {
 public:
  using Buffer = std::shared_ptr<const std::vector<std::uint8_t>>;

  // No bytes.
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> data)
      : Bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(data))) {}
  // The whole of `buffer` (null: no bytes).
  explicit Bytes(Buffer buffer) : buffer_(std::move(buffer)), len_(buffer_ ? buffer_->size() : 0) {}
  // Bytes [offset, offset + len) of `buffer`, sharing it: for a reader that hands out slices of one
  // buffer it filled. Precondition: within the buffer.
  Bytes(Buffer buffer, std::size_t offset, std::size_t len) : buffer_(std::move(buffer)), offset_(offset), len_(len) {
    KESTRUNE_ASSERT(buffer_ ? offset <= buffer_->size() && len <= buffer_->size() - offset : offset == 0 && len == 0,
                    "a slice lies within its buffer");
  }

  std::span<const std::uint8_t> span() const noexcept {
    return buffer_ ? std::span<const std::uint8_t>(buffer_->data() + offset_, len_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }

  // Bytes [offset, offset + len) of this view, sharing the buffer. Precondition: within the view.
  Bytes slice(std::size_t offset, std::size_t len) const {
    KESTRUNE_ASSERT(offset <= len_ && len <= len_ - offset, "a slice lies within its buffer");
    Bytes out = *this;
    out.offset_ += offset;
    out.len_ = len;
    return out;
  }

  // The buffer this view shares (null for no bytes).
  const Buffer& buffer() const noexcept { return buffer_; }
  // Whether both views show the same bytes of the same buffer.
  bool same_view(const Bytes& o) const noexcept {
    return buffer_ == o.buffer_ && offset_ == o.offset_ && len_ == o.len_;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) noexcept {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  Buffer buffer_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

}  // namespace corvane_blobs::util

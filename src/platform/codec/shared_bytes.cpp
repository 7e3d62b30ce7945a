/*
 * Keeps a byte vector behind a shared pointer and hands out views that share its ownership, so a
 * slice copies no bytes.
 */
#include "platform/codec/shared_bytes.h"

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::codec {

// owner_ is declared first and so initialised first; the other two members read from it.
SharedBytes::SharedBytes(std::vector<std::uint8_t> bytes)
    : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))),
      data_(owner_->data()),
      size_(owner_->size()) {}

SharedBytes SharedBytes::copy_from(std::span<const std::uint8_t> bytes) {
  return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t len) const {
  // The first test keeps the subtraction from wrapping, where offset + len could overflow.
  KESTRUNE_ASSERT(offset <= size_ && len <= size_ - offset, "a slice lies within its buffer");
  SharedBytes out;
  out.owner_ = owner_;
  out.data_ = data_ + offset;
  out.size_ = len;
  return out;
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
  return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.data_, a.data_ + a.size_, b.data_));
}

}  // namespace platform::codec

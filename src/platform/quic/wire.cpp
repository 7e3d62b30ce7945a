/*
 * Each read moves the cursor pos_ only after its length check passes, and u16 and u32 go through
 * uint, so a short buffer costs no bytes and the caller may try a narrower read.
 */
#include "platform/quic/wire.h"

#include "platform/error/assert.h"

namespace platform::quic {

std::optional<std::uint8_t> WireReader::u8() noexcept {
  if (empty()) return std::nullopt;
  return data_[pos_++];
}

std::optional<std::uint16_t> WireReader::u16() noexcept {
  auto v = uint(2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> WireReader::u32() noexcept {
  auto v = uint(4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> WireReader::uint(std::size_t n) noexcept {
  if (n == 0 || n > 8 || remaining() < n) return std::nullopt;
  std::uint64_t v = 0;
  // Most significant byte first: 12 34 gives 0x12, then (0x12 << 8) | 0x34 = 0x1234.
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

std::optional<ByteSpan> WireReader::bytes(std::uint64_t n) noexcept {
  // Compared in 64 bits before the narrowing casts, so an oversized length is refused rather than
  // truncated; 0 gives an empty span.
  if (n > remaining()) return std::nullopt;
  ByteSpan b = data_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return b;
}

bool WireReader::skip(std::uint64_t n) noexcept {
  if (n > remaining()) return false;
  pos_ += static_cast<std::size_t>(n);
  return true;
}

namespace detail {
void varint_does_not_fit() {
  platform::error::assertion_failed("varint fits its reserved field", platform::error::Location::current());
}
}  // namespace detail

}  // namespace platform::quic

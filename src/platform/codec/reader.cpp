/*
 * Decodes integers, byte runs, strings and flags from a borrowed span by moving one position
 * forward. The integer reads share varint, byte_string builds on varint_u64 and bytes, and string
 * builds on byte_string. Reads made of several steps save their start and put it back when a later
 * step fails.
 */
#include "platform/codec/reader.h"

#include "platform/text/utf8.h"

namespace platform::codec {

DecodeResult<std::uint8_t> Reader::u8() {
  if (at_end()) return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  return bytes_[pos_++];
}

// `max_last` bounds the final byte allowed at position `max_bytes`, so no bit beyond the width survives.
DecodeResult<std::uint64_t> Reader::varint(std::size_t max_bytes, std::uint8_t max_last) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    // Bytes are looked up at pos_ + i while pos_ stays put, so a failure needs no rollback.
    if (pos_ + i >= bytes_.size()) return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
    const std::uint8_t b = bytes_[pos_ + i];
    // For a u16 the third byte supplies bits 14 and 15: 0xff 0xff 0x03 gives 65535, while a third
    // byte of 0x04 would set bit 16. A continuation bit there also exceeds the limit.
    if (i + 1 == max_bytes && b > max_last) return error::unexpected(DecodeError(DecodeKind::VarintOverflow));
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      pos_ += i + 1;
      return value;
    }
  }
  return error::unexpected(DecodeError(DecodeKind::VarintOverflow));
}

DecodeResult<std::uint16_t> Reader::varint_u16() {
  return varint(3, 0x03).map([](std::uint64_t v) { return static_cast<std::uint16_t>(v); });
}
DecodeResult<std::uint32_t> Reader::varint_u32() {
  return varint(5, 0x0f).map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}
DecodeResult<std::uint64_t> Reader::varint_u64() { return varint(10, 0x01); }

DecodeResult<std::span<const std::uint8_t>> Reader::bytes(std::size_t n) {
  // Comparing with remaining() avoids the sum pos_ + n, which could wrap for a huge n.
  if (n > remaining()) return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

DecodeResult<std::span<const std::uint8_t>> Reader::byte_string() {
  const std::size_t start = pos_;
  auto len = varint_u64();
  if (!len) return error::unexpected(std::move(len.error()));
  // Checked in 64 bits before the cast below, so a length wider than size_t cannot be cut down to
  // a small one.
  if (*len > remaining()) {
    pos_ = start;
    return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  }
  return bytes(static_cast<std::size_t>(*len));
}

DecodeResult<std::string> Reader::string() {
  const std::size_t start = pos_;
  auto raw = byte_string();
  if (!raw) return error::unexpected(std::move(raw.error()));
  if (!text::is_valid_utf8(*raw)) {
    pos_ = start;
    return error::unexpected(DecodeError(DecodeKind::InvalidUtf8));
  }
  // Copies the bytes, so the string may outlive the input.
  return std::string(reinterpret_cast<const char*>(raw->data()), raw->size());
}

DecodeResult<bool> Reader::boolean() {
  if (at_end()) return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  const std::uint8_t b = bytes_[pos_];
  if (b > 1) return error::unexpected(DecodeError(DecodeKind::InvalidBool));
  ++pos_;
  return b == 1;
}

DecodeResult<bool> Reader::option_tag() {
  if (at_end()) return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  const std::uint8_t b = bytes_[pos_];
  if (b > 1) return error::unexpected(DecodeError(DecodeKind::InvalidOptionTag));
  ++pos_;
  return b == 1;
}

DecodeResult<std::uint64_t> Reader::count(std::size_t min_entry_size) {
  const std::size_t start = pos_;
  auto n = varint_u64();
  if (!n) return error::unexpected(std::move(n.error()));
  // Keeps the division below from dividing by zero.
  const std::size_t per = min_entry_size == 0 ? 1 : min_entry_size;
  // Dividing avoids an overflowing product: with 10 bytes left and entries of 4, a count of 2
  // passes and 3 fails.
  if (*n > remaining() / per) {
    pos_ = start;
    return error::unexpected(DecodeError(DecodeKind::UnexpectedEnd));
  }
  return *n;
}

}  // namespace platform::codec

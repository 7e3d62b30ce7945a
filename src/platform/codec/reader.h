#pragma once
// Reader of the compact serialisation written by `Writer` (see writer.h for the encoding).
//
// Bounds: a reader never reads past the end of its span; every read that needs more bytes than remain
// fails with UnexpectedEnd and leaves the position where the failed item began. Varints are checked
// against the width they are read as:
//   u16  at most 3 bytes, the third at most 0x03;
//   u32  at most 5 bytes, the fifth at most 0x0f;
//   u64  at most 10 bytes, the tenth at most 0x01;
// a longer varint, or one with bits beyond the width, fails with VarintOverflow. Non-minimal forms
// within the limit (0x80 0x00 for 0) are accepted.
//
// Allocation: nothing here allocates by a count read from the input before the bytes it covers are
// present. `byte_string` and `string` check the remaining length first; callers that read a count of
// entries use `count(min_entry_size)`, which fails with UnexpectedEnd unless that many entries of at
// least `min_entry_size` bytes could still follow, so a `reserve(count)` afterwards is bounded by the
// input's own size.
//
// The reader does not own the bytes: the span (and every span it hands out) must outlive its use.

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "platform/codec/decode_error.h"

namespace platform::codec {

template <class T>
using DecodeResult = error::Result<T, DecodeError>;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  DecodeResult<std::uint8_t> u8();
  DecodeResult<std::uint16_t> varint_u16();
  DecodeResult<std::uint32_t> varint_u32();
  DecodeResult<std::uint64_t> varint_u64();

  // The next `n` raw bytes, viewed in place.
  DecodeResult<std::span<const std::uint8_t>> bytes(std::size_t n);
  template <std::size_t N>
  DecodeResult<std::array<std::uint8_t, N>> array() {
    auto raw = bytes(N);
    if (!raw) return error::unexpected(std::move(raw.error()));
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), raw->data(), N);
    return out;
  }

  // A varint length (u64) and that many bytes, viewed in place.
  DecodeResult<std::span<const std::uint8_t>> byte_string();
  // A byte string that must be valid UTF-8 (else InvalidUtf8).
  DecodeResult<std::string> string();
  // One byte 0 or 1 (else InvalidBool).
  DecodeResult<bool> boolean();
  // One byte 0 (absent) or 1 (present) (else InvalidOptionTag).
  DecodeResult<bool> option_tag();
  // A u32 varint; the caller checks its range and reports DecodeError::invalid_value.
  DecodeResult<std::uint32_t> enum_tag() { return varint_u32(); }
  // A u64 varint count of entries that each take at least `min_entry_size` (>= 1) bytes; fails with
  // UnexpectedEnd when they cannot all fit in what remains.
  DecodeResult<std::uint64_t> count(std::size_t min_entry_size);

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == bytes_.size(); }
  // What has not been read yet.
  std::span<const std::uint8_t> rest() const noexcept { return bytes_.subspan(pos_); }

 private:
  DecodeResult<std::uint64_t> varint(std::size_t max_bytes, std::uint8_t max_last);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace platform::codec

#pragma once
// Reading and writing the byte-level encodings of QUIC: variable-length integers (two high bits give
// the length: 1, 2, 4 or 8 bytes, values up to 2^62-1) and fixed-width big-endian integers.
//
// `WireReader` is a cursor over borrowed bytes: every read checks the bytes left and reports failure
// (nullopt / false) instead of reading past the end; after a failure the cursor is unchanged. The
// span it reads must outlive the reader. `WireWriter` appends to a caller-owned vector.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::quic {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// Bytes the shortest encoding of `v` takes (v <= kMaxVarint).
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  return v < 64 ? 1 : v < 16384 ? 2 : v < 1073741824 ? 4 : 8;
}

class WireReader {
 public:
  explicit WireReader(ByteSpan data) noexcept : data_(data) {}

  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::size_t position() const noexcept { return pos_; }
  bool empty() const noexcept { return remaining() == 0; }
  ByteSpan rest() const noexcept { return data_.subspan(pos_); }

  [[gnu::always_inline]] std::optional<std::uint64_t> varint() noexcept {
    // Inline: every frame field and packet header passes through here.
    if (pos_ >= data_.size()) return std::nullopt;
    const std::uint8_t first = data_[pos_];
    const std::size_t len = std::size_t{1} << (first >> 6);
    if (data_.size() - pos_ < len) return std::nullopt;
    std::uint64_t v = first & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += len;
    return v;
  }
  std::optional<std::uint8_t> u8() noexcept;
  std::optional<std::uint16_t> u16() noexcept;
  std::optional<std::uint32_t> u32() noexcept;
  // Big-endian unsigned of `n` bytes (1..8).
  std::optional<std::uint64_t> uint(std::size_t n) noexcept;
  // The next `n` bytes, borrowed from the underlying span.
  std::optional<ByteSpan> bytes(std::uint64_t n) noexcept;
  bool skip(std::uint64_t n) noexcept;

 private:
  ByteSpan data_;
  std::size_t pos_ = 0;
};

class WireWriter {
 public:
  explicit WireWriter(Bytes& out) noexcept : out_(out) {}

  // Precondition: v <= kMaxVarint.
  void varint(std::uint64_t v) { varint_fixed(v, varint_size(v)); }
  // `v` in exactly `n` bytes of varint encoding (n in {1,2,4,8}, v fits): used where a length field
  // is reserved before its value is known.
  void varint_fixed(std::uint64_t v, std::size_t n);
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { uint(v, 2); }
  void u32(std::uint32_t v) { uint(v, 4); }
  void uint(std::uint64_t v, std::size_t n) {
    for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); }
  std::size_t size() const noexcept { return out_.size(); }
  Bytes& buffer() noexcept { return out_; }

 private:
  Bytes& out_;
};

namespace detail {
[[noreturn]] void varint_does_not_fit();
// The length bits of a varint of n bytes (n in {1, 2, 4, 8}), in its first byte.
constexpr std::uint8_t varint_prefix(std::size_t n) noexcept {
  return n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
}
// `v` as a varint of exactly n bytes at `at` (v fits, n in {1, 2, 4, 8}).
inline void put_varint(std::uint8_t* at, std::uint64_t v, std::size_t n) noexcept {
  const std::uint8_t prefix = varint_prefix(n);
  for (std::size_t i = n; i-- > 0;) {
    at[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  at[0] |= prefix;
}
inline bool varint_fits(std::uint64_t v, std::size_t n) noexcept {
  return v <= kMaxVarint && varint_size(v) <= n && (n == 1 || n == 2 || n == 4 || n == 8);
}
}  // namespace detail

// Overwrites out[at..at+n) with `v` as a varint of exactly n bytes.
inline void patch_varint(Bytes& out, std::size_t at, std::uint64_t v, std::size_t n) {
  if (!detail::varint_fits(v, n) || at + n > out.size()) [[unlikely]]
    detail::varint_does_not_fit();
  detail::put_varint(out.data() + at, v, n);
}

inline void WireWriter::varint_fixed(std::uint64_t v, std::size_t n) {
  if (!detail::varint_fits(v, n)) [[unlikely]]
    detail::varint_does_not_fit();
  // Byte by byte: for one to eight bytes this beats a general insert (the buffer is reserved ahead).
  const std::uint8_t prefix = detail::varint_prefix(n);
  out_.push_back(static_cast<std::uint8_t>(v >> (8 * (n - 1))) | prefix);
  for (std::size_t i = n - 1; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace platform::quic

#include "platform/quic/wire.h"

#include "platform/error/assert.h"

namespace platform::quic {

std::optional<std::uint64_t> WireReader::varint() noexcept {
  if (empty()) return std::nullopt;
  const std::size_t len = std::size_t{1} << (data_[pos_] >> 6);
  if (remaining() < len) return std::nullopt;
  std::uint64_t v = data_[pos_] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += len;
  return v;
}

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
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += n;
  return v;
}

std::optional<ByteSpan> WireReader::bytes(std::uint64_t n) noexcept {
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

void WireWriter::varint(std::uint64_t v) { varint_fixed(v, varint_size(v)); }

void WireWriter::varint_fixed(std::uint64_t v, std::size_t n) {
  const std::size_t at = out_.size();
  out_.resize(at + n);
  patch_varint(out_, at, v, n);
}

void WireWriter::uint(std::uint64_t v, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void patch_varint(Bytes& out, std::size_t at, std::uint64_t v, std::size_t n) {
  KESTRUNE_ASSERT(v <= kMaxVarint && varint_size(v) <= n && (n == 1 || n == 2 || n == 4 || n == 8) &&
                      at + n <= out.size(),
                  "varint fits its reserved field");
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = n; i-- > 0;) {
    out[at + i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
  out[at] |= prefix;
}

}  // namespace platform::quic

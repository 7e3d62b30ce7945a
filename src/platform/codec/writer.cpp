/*
 * Appends encoded values to one growing byte vector and returns the writer from each append, so
 * calls can be chained. varint_size runs the same loop as varint but only counts.
 */
#include "platform/codec/writer.h"

namespace platform::codec {

Writer& Writer::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}

Writer& Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    // The cast keeps the low eight bits, the top one set as the continuation mark: 300 becomes
    // 0xac 0x02.
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
  return *this;
}

Writer& Writer::bytes(std::span<const std::uint8_t> raw) {
  out_.insert(out_.end(), raw.begin(), raw.end());
  return *this;
}

Writer& Writer::byte_string(std::span<const std::uint8_t> raw) {
  varint(raw.size());
  return bytes(raw);
}

Writer& Writer::string(std::string_view utf8) {
  varint(utf8.size());
  out_.insert(out_.end(), utf8.begin(), utf8.end());
  return *this;
}

Writer& Writer::boolean(bool v) { return u8(v ? 1 : 0); }
Writer& Writer::option_tag(bool present) { return u8(present ? 1 : 0); }
Writer& Writer::enum_tag(std::uint32_t index) { return varint(index); }

std::size_t varint_size(std::uint64_t v) noexcept {
  // Zero still takes one byte; 127 takes one and 128 two.
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace platform::codec

#pragma once
// Writer of the compact serialisation: unsigned integers as LEB128 varints (seven bits a byte, least
// significant group first, the high bit set on every byte but the last), single bytes and fixed-size
// arrays as raw bytes, byte strings and strings as a varint length and the bytes, bools and option
// tags as one byte 0 or 1, enum tags as varints. No header, padding or checksum. `Reader` reads it back.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::codec {

class Writer {
 public:
  Writer() = default;

  Writer& u8(std::uint8_t v);
  // One varint; the value's type only bounds what a reader of that width accepts.
  Writer& varint(std::uint64_t v);
  // Raw bytes with no length (fixed-size fields such as keys and hashes).
  Writer& bytes(std::span<const std::uint8_t> raw);
  // Varint byte count, then the bytes.
  Writer& byte_string(std::span<const std::uint8_t> raw);
  // Varint byte count, then the UTF-8 bytes.
  Writer& string(std::string_view utf8);
  Writer& boolean(bool v);
  // 1 when a value follows, 0 when absent.
  Writer& option_tag(bool present);
  // The variant index of an enumeration.
  Writer& enum_tag(std::uint32_t index);

  const std::vector<std::uint8_t>& buffer() const noexcept { return out_; }
  std::vector<std::uint8_t> take() && { return std::move(out_); }

 private:
  std::vector<std::uint8_t> out_;
};

// The varint bytes of `v` alone.
std::size_t varint_size(std::uint64_t v) noexcept;

}  // namespace platform::codec

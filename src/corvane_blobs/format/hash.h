#pragma once
// `Hash`: the 32-byte BLAKE3 hash that names a blob (its Trellane root).

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>

namespace corvane_blobs::format {

class Hash {
 public:
  static constexpr std::size_t kLength = 32;

  Hash() = default;
  explicit Hash(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  // The BLAKE3 hash of `data`.
  static Hash of(std::span<const std::uint8_t> data);
  // The hash of no bytes: the empty blob, which the store serves without a lookup or an entity.
  static const Hash& empty();

  const std::array<std::uint8_t, 32>& as_bytes() const noexcept { return bytes_; }
  // 64 lower-case hex digits.
  std::string to_hex() const;
  // "Hash(" hex ")".
  std::string debug() const { return "Hash(" + to_hex() + ")"; }
  // The pretty debug form: "Hash(\n    " hex ",\n)".
  std::string debug_alternate() const;
  // The first 5 bytes as 10 hex digits, for log fields.
  std::string short_text() const { return to_hex().substr(0, 10); }

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

}  // namespace corvane_blobs::format

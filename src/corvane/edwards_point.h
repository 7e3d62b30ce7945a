#pragma once
// Points of the twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19), the group that
// Ed25519 keys and signatures live in. Only what key acceptance and signature verification need:
// decompression, addition, negation, scalar multiplication and equality. Variable time: use it on
// public data only (keys, signatures, messages), never on secret scalars.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace corvane::detail {

// An element of GF(2^255 - 19) in five 51-bit limbs.
struct FieldElement {
  std::array<std::uint64_t, 5> v{};
};

class EdwardsPoint {
 public:
  // The neutral element (0, 1).
  static EdwardsPoint identity() noexcept;
  // The standard base point B (y = 4/5, x even).
  static const EdwardsPoint& base() noexcept;

  // Decompresses 32 bytes: y little-endian in the low 255 bits, the sign of x in the top bit.
  // A y at or above the field prime is taken modulo the prime, and a zero x with the sign bit set is
  // taken as that zero x: both are encodings that still decompress. Nothing when y^2 - 1 over
  // d y^2 + 1 has no square root.
  static std::optional<EdwardsPoint> decompress(std::span<const std::uint8_t, 32> bytes) noexcept;

  EdwardsPoint add(const EdwardsPoint& other) const noexcept;
  EdwardsPoint negate() const noexcept;
  // `scalar` is a little-endian 256-bit integer, used as is (no clamping, no reduction).
  EdwardsPoint multiply(std::span<const std::uint8_t, 32> scalar) const noexcept;
  // True when 8 times this point is the identity.
  bool is_small_order() const noexcept;
  // The canonical 32-byte encoding.
  std::array<std::uint8_t, 32> compress() const noexcept;

  // Equality of the affine points, whatever their projective representation.
  bool equals(const EdwardsPoint& other) const noexcept;

 private:
  // Extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
  FieldElement x_, y_, z_, t_;
};

}  // namespace corvane::detail

/*
 * Implements arithmetic modulo p = 2^255 - 19 on five 51-bit limbs and, on top of it, the Ed25519
 * curve operations. Sums, differences and products end in carry, which keeps limbs small enough
 * for the next operation but does not reduce fully; to_bytes does, so zero, equality and sign
 * tests go through it. Points are combined in extended coordinates without inversions, and
 * compress does the division by Z at the end.
 */
#include "corvane/edwards_point.h"

namespace corvane::detail {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask = (u64{1} << 51) - 1;

FieldElement fe(u64 small) {
  FieldElement r;
  r.v[0] = small;
  return r;
}

// Overflow of limb 4 has weight 2^255, which is 19 modulo p, so it returns to limb 0 times 19. The
// second round absorbs that addition; limb 0 may still end slightly above 51 bits.
void carry(FieldElement& a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask;
  }
}

FieldElement fe_add(const FieldElement& a, const FieldElement& b) {
  FieldElement r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  carry(r);
  return r;
}

// Adds 4p before subtracting so no limb goes below zero; inputs are carried (limbs below 2^52).
FieldElement fe_sub(const FieldElement& a, const FieldElement& b) {
  constexpr u64 k4p0 = 0x1FFFFFFFFFFFB4ULL;
  constexpr u64 k4pi = 0x1FFFFFFFFFFFFCULL;
  FieldElement r;
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  carry(r);
  return r;
}

FieldElement fe_mul(const FieldElement& a, const FieldElement& b) {
  const u64* x = a.v.data();
  const u64* y = b.v.data();
  // A product x[i]*y[j] with i + j >= 5 wraps to column i + j - 5 with a factor of 19: x[1]*y[4]
  // has weight 2^255 and lands in r0.
  u64 y1_19 = 19 * y[1], y2_19 = 19 * y[2], y3_19 = 19 * y[3], y4_19 = 19 * y[4];
  u128 r0 = (u128)x[0] * y[0] + (u128)x[1] * y4_19 + (u128)x[2] * y3_19 + (u128)x[3] * y2_19 + (u128)x[4] * y1_19;
  u128 r1 = (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * y4_19 + (u128)x[3] * y3_19 + (u128)x[4] * y2_19;
  u128 r2 = (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * y4_19 + (u128)x[4] * y3_19;
  u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] + (u128)x[4] * y4_19;
  u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] + (u128)x[4] * y[0];
  // With input limbs below 2^52 a column stays below 2^111, so the part shifted down fits in 64
  // bits.
  r1 += (u64)(r0 >> 51);
  r2 += (u64)(r1 >> 51);
  r3 += (u64)(r2 >> 51);
  r4 += (u64)(r3 >> 51);
  FieldElement r;
  r.v[0] = (u64)r0 & kMask;
  r.v[1] = (u64)r1 & kMask;
  r.v[2] = (u64)r2 & kMask;
  r.v[3] = (u64)r3 & kMask;
  r.v[4] = (u64)r4 & kMask;
  u128 top = (r4 >> 51) * 19;
  top += r.v[0];
  r.v[0] = (u64)top & kMask;
  r.v[1] += (u64)(top >> 51);
  carry(r);
  return r;
}

FieldElement square(const FieldElement& a) { return fe_mul(a, a); }

// a^e for a little-endian exponent.
FieldElement power(const FieldElement& a, const std::array<std::uint8_t, 32>& e) {
  // Square-and-multiply from the top bit; leading zero bits only square 1.
  FieldElement r = fe(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = square(r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// The exponents needed are all ones except in the lowest and highest byte: p - 2 = 2^255 - 21 ends
// in 256 - 21 = 0xeb and starts with 0x7f.
std::array<std::uint8_t, 32> exponent(std::uint8_t low, std::uint8_t high) {
  std::array<std::uint8_t, 32> e;
  e.fill(0xff);
  e[0] = low;
  e[31] = high;
  return e;
}

const std::array<std::uint8_t, 32> kPMinus2 = exponent(0xeb, 0x7f);          // p - 2
const std::array<std::uint8_t, 32> kPMinus5Over8 = exponent(0xfd, 0x0f);     // (p - 5) / 8
const std::array<std::uint8_t, 32> kPMinus1Over4 = exponent(0xfb, 0x1f);     // (p - 1) / 4

// By Fermat a^(p-2) is 1/a; zero gives zero.
FieldElement invert(const FieldElement& a) { return power(a, kPMinus2); }

std::array<std::uint8_t, 32> to_bytes(FieldElement a) {
  carry(a);
  // Subtract p once when a >= p: q is 1 exactly then.
  u64 q = (a.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (a.v[i] + q) >> 51;
  // Adding 19 and dropping bit 255 subtracts p. For a = p the sum is 2^255, the last mask clears
  // it, and the bytes are all zero.
  a.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    a.v[i + 1] += a.v[i] >> 51;
    a.v[i] &= kMask;
  }
  a.v[4] &= kMask;
  std::array<std::uint8_t, 32> out{};
  int bit = 0;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 51; ++j, ++bit) {
      if ((a.v[i] >> j) & 1) out[bit / 8] |= std::uint8_t(1u << (bit % 8));
    }
  }
  return out;
}

FieldElement from_bytes(std::span<const std::uint8_t, 32> b) {
  auto word = [&](int i) {
    u64 w = 0;
    for (int k = 7; k >= 0; --k) w = (w << 8) | b[i * 8 + k];
    return w;
  };
  u64 w0 = word(0), w1 = word(1), w2 = word(2), w3 = word(3);
  FieldElement r;
  r.v[0] = w0 & kMask;
  // Limb i starts at bit 51*i, so limb 1 takes the top 13 bits of w0 and the rest from w1. Limb 4
  // starts at bit 204, bit 12 of w3, and its mask drops bit 255, the sign of x.
  r.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask;
  r.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask;
  r.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask;
  r.v[4] = (w3 >> 12) & kMask;
  return r;
}

bool is_zero(const FieldElement& a) {
  for (auto byte : to_bytes(a))
    if (byte != 0) return false;
  return true;
}

bool equal(const FieldElement& a, const FieldElement& b) { return is_zero(fe_sub(a, b)); }

// The sign is the parity of the reduced value; as p is odd, a nonzero x and p - x always differ in
// it.
bool is_negative(const FieldElement& a) { return to_bytes(a)[0] & 1; }

FieldElement neg(const FieldElement& a) { return fe_sub(fe(0), a); }

struct Constants {
  FieldElement d, d2, sqrt_m1;
  Constants() {
    d = neg(fe_mul(fe(121665), invert(fe(121666))));
    d2 = fe_add(d, d);
    // 2 is not a square modulo p, so 2^((p-1)/2) is -1 and half that exponent gives a root of -1.
    sqrt_m1 = power(fe(2), kPMinus1Over4);
  }
};

const Constants& constants() {
  static const Constants c;
  return c;
}

}  // namespace

EdwardsPoint EdwardsPoint::identity() noexcept {
  EdwardsPoint p;
  p.x_ = fe(0);
  p.y_ = fe(1);
  p.z_ = fe(1);
  p.t_ = fe(0);
  return p;
}

const EdwardsPoint& EdwardsPoint::base() noexcept {
  static const EdwardsPoint b = [] {
    // This is y = 4/5 with the sign bit clear, which selects the even x. It lies on the curve, so
    // the optional is filled.
    std::array<std::uint8_t, 32> enc;
    enc.fill(0x66);
    enc[0] = 0x58;
    return *decompress(enc);
  }();
  return b;
}

std::optional<EdwardsPoint> EdwardsPoint::decompress(std::span<const std::uint8_t, 32> bytes) noexcept {
  const Constants& c = constants();
  FieldElement y = from_bytes(bytes);
  bool sign = bytes[31] >> 7;
  FieldElement yy = square(y);
  // The curve equation solved for x^2 gives u/v.
  FieldElement u = fe_sub(yy, fe(1));
  FieldElement v = fe_add(fe_mul(c.d, yy), fe(1));
  // x = u v^3 (u v^7)^((p-5)/8), then fix up by sqrt(-1) when v x^2 = -u.
  FieldElement v3 = fe_mul(square(v), v);
  FieldElement v7 = fe_mul(square(v3), v);
  FieldElement x = fe_mul(fe_mul(u, v3), power(fe_mul(u, v7), kPMinus5Over8));
  FieldElement vxx = fe_mul(v, square(x));
  // Multiplying x by sqrt(-1) negates x^2, which turns the -u case into u. If neither matches, u/v
  // has no root. For y = 1, u and x are 0 and the first test passes.
  if (!equal(vxx, u)) {
    if (!equal(vxx, neg(u))) return std::nullopt;
    x = fe_mul(x, c.sqrt_m1);
  }
  if (is_negative(x) != sign) x = neg(x);
  EdwardsPoint p;
  p.x_ = x;
  p.y_ = y;
  carry(p.y_);
  p.z_ = fe(1);
  p.t_ = fe_mul(x, p.y_);
  return p;
}

EdwardsPoint EdwardsPoint::add(const EdwardsPoint& q) const noexcept {
  // Unified addition for a = -1 in extended coordinates; also correct for doubling.
  const Constants& c = constants();
  FieldElement a = fe_mul(fe_sub(y_, x_), fe_sub(q.y_, q.x_));
  FieldElement b = fe_mul(fe_add(y_, x_), fe_add(q.y_, q.x_));
  FieldElement cc = fe_mul(fe_mul(t_, c.d2), q.t_);
  FieldElement zz = fe_mul(z_, q.z_);
  FieldElement d = fe_add(zz, zz);
  // Here d is 2*Z1*Z2; the curve constant enters through c.d2 in cc.
  FieldElement e = fe_sub(b, a), f = fe_sub(d, cc), g = fe_add(d, cc), h = fe_add(b, a);
  EdwardsPoint r;
  r.x_ = fe_mul(e, f);
  r.y_ = fe_mul(g, h);
  r.t_ = fe_mul(e, h);
  r.z_ = fe_mul(f, g);
  return r;
}

EdwardsPoint EdwardsPoint::negate() const noexcept {
  EdwardsPoint r = *this;
  r.x_ = neg(x_);
  // T stands for x*y, so it changes sign with x; add() reads it and would go wrong on a stale one.
  r.t_ = neg(t_);
  return r;
}

EdwardsPoint EdwardsPoint::multiply(std::span<const std::uint8_t, 32> scalar) const noexcept {
  // Double-and-add from the top bit: for scalar 5 (binary 101) r becomes P, 2P, then 4P + P.
  EdwardsPoint r = identity();
  for (int bit = 255; bit >= 0; --bit) {
    r = r.add(r);
    if ((scalar[bit / 8] >> (bit % 8)) & 1) r = r.add(*this);
  }
  return r;
}

bool EdwardsPoint::is_small_order() const noexcept {
  EdwardsPoint p = add(*this);
  p = p.add(p);
  p = p.add(p);
  return p.equals(identity());
}

std::array<std::uint8_t, 32> EdwardsPoint::compress() const noexcept {
  FieldElement zi = invert(z_);
  FieldElement x = fe_mul(x_, zi), y = fe_mul(y_, zi);
  // The reduced y is below 2^255, so the top bit is free for the sign of x.
  auto out = to_bytes(y);
  if (is_negative(x)) out[31] |= 0x80;
  return out;
}

bool EdwardsPoint::equals(const EdwardsPoint& q) const noexcept {
  // Cross-multiplying compares X/Z and Y/Z without inversions.
  return equal(fe_mul(x_, q.z_), fe_mul(q.x_, z_)) && equal(fe_mul(y_, q.z_), fe_mul(q.y_, z_));
}

}  // namespace corvane::detail

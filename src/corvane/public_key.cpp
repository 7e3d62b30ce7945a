/*
 * Turns bytes or text into Ed25519 public keys, prints them, and checks signatures against them.
 * The slice and text parsers settle encoding and length first, then all go through `from_bytes`,
 * which accepts only bytes that decompress to a curve point. A key keeps its 32 bytes, not the
 * point, so `verify` decompresses them again.
 */
#include "corvane/public_key.h"

#include <algorithm>

#include <sodium.h>

#include "corvane/edwards_point.h"
#include "platform/encoding/base32.h"
#include "platform/encoding/hex.h"

namespace corvane {
namespace {

using platform::error::unexpected;

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Compares from the most significant byte, index 31, down; the first difference decides. A top
// byte of 0x0f is below whatever follows, while 0x10 followed by 0x01 at index 30 is not. Equality
// returns false, so L itself is refused.
bool below_group_order(std::span<const std::uint8_t, 32> s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

}  // namespace

platform::error::Result<PublicKey, KeyParsingError> PublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!detail::EdwardsPoint::decompress(bytes)) return unexpected(KeyParsingError(KeyParsingKind::InvalidKeyData));
  std::array<std::uint8_t, 32> copy;
  std::copy(bytes.begin(), bytes.end(), copy.begin());
  return PublicKey(copy);
}

platform::error::Result<PublicKey, KeyParsingError> PublicKey::try_from_slice(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kLength) return unexpected(KeyParsingError(KeyParsingKind::InvalidKeyData));
  return from_bytes(bytes.first<32>());
}

platform::error::Result<PublicKey, KeyParsingError> PublicKey::from_str(std::string_view text) {
  namespace enc = platform::encoding;
  if (text.size() == 2 * kLength) {
    auto bytes = enc::hex_decode(text);
    if (!bytes) return unexpected(KeyParsingError(KeyParsingKind::FailedToDecodeHex));
    return from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  }
  // 52 unpadded base32 characters carry 260 bits, so 32 whole bytes. A text of 64 characters would
  // carry 40, so taking that length as hex above hides no valid base32 key.
  auto length = enc::base32_decoded_length(text.size());
  if (!length || *length != kLength) return unexpected(KeyParsingError(KeyParsingKind::InvalidLength));
  auto bytes = enc::base32_decode(text);
  if (!bytes) return unexpected(KeyParsingError(KeyParsingKind::FailedToDecodeBase32));
  if (bytes->size() != kLength) return unexpected(KeyParsingError(KeyParsingKind::InvalidLength));
  return from_bytes(std::span<const std::uint8_t, 32>(bytes->data(), 32));
}

platform::error::Result<PublicKey, KeyParsingError> PublicKey::from_z32(std::string_view text) {
  // The decoder folds case; this form admits lower case only.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return unexpected(KeyParsingError(KeyParsingKind::FailedToDecodeBase32));
  auto bytes = platform::encoding::zbase32_decode(text);
  if (!bytes) return unexpected(KeyParsingError(KeyParsingKind::FailedToDecodeBase32));
  // A wrong decoded length is reported as `InvalidKeyData` here, unlike the `InvalidLength` of
  // `from_str`.
  return try_from_slice(*bytes);
}

std::string PublicKey::display() const { return platform::encoding::hex_encode(bytes_); }

std::string PublicKey::debug() const { return "PublicKey(" + display() + ")"; }

std::string PublicKey::short_text() const {
  return platform::encoding::hex_encode(std::span<const std::uint8_t>(bytes_.data(), 5));
}

std::string PublicKey::to_z32_text() const { return platform::encoding::zbase32_encode(bytes_); }

platform::error::Result<void, SignatureError> PublicKey::verify(std::span<const std::uint8_t> message,
                                                                std::span<const std::uint8_t, 64> signature) const {
  auto r_bytes = signature.first<32>();
  auto s_bytes = signature.last<32>();
  // S and S + L satisfy the same equation, so without this bound one signature could be rewritten
  // as a second valid one.
  if (!below_group_order(s_bytes)) return unexpected(SignatureError());
  auto r = detail::EdwardsPoint::decompress(r_bytes);
  if (!r) return unexpected(SignatureError());
  auto a = detail::EdwardsPoint::decompress(bytes_);
  // With a small-order key, k times A takes at most eight values, so one signature could fit many
  // messages.
  if (!a || r->is_small_order() || a->is_small_order()) return unexpected(SignatureError());

  if (sodium_init() < 0) return unexpected(SignatureError());
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, r_bytes.data(), r_bytes.size());
  crypto_hash_sha512_update(&state, bytes_.data(), bytes_.size());
  crypto_hash_sha512_update(&state, message.data(), message.size());
  std::array<std::uint8_t, 64> digest;
  crypto_hash_sha512_final(&state, digest.data());
  std::array<std::uint8_t, 32> k;
  crypto_core_ed25519_scalar_reduce(k.data(), digest.data());

  // A signer makes S = r + k * a, so S * B - k * A gives back r * B, which must equal R.
  auto check = detail::EdwardsPoint::base().multiply(s_bytes).add(a->multiply(k).negate());
  if (!check.equals(*r)) return unexpected(SignatureError());
  return {};
}

}  // namespace corvane

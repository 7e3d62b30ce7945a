#pragma once
// `PublicKey`: a device's Ed25519 public key, 32 bytes of compressed Edwards point. As `EndpointId`
// it names a device everywhere: connections, address records, tickets, the device ID users see.
//
// Invariant: a PublicKey holds bytes that decompress to a curve point. Nothing more is checked when
// one is made: small-order points and encodings of y at or above the field prime that still
// decompress are accepted as keys. `verify` is strict and refuses signatures under such keys.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/key_error.h"
#include "platform/error/error.h"

namespace corvane {

class PublicKey {
 public:
  static constexpr std::size_t kLength = 32;
  static constexpr std::size_t kSignatureLength = 64;

  // InvalidKeyData when the bytes do not decompress.
  static platform::error::Result<PublicKey, KeyParsingError> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // InvalidKeyData for any length but 32 and for bytes that do not decompress.
  static platform::error::Result<PublicKey, KeyParsingError> try_from_slice(std::span<const std::uint8_t> bytes);
  // Reads 64 lower-case hex digits, or 52 characters of RFC 4648 base32 in either case.
  // FailedToDecodeHex: a 64-byte text that is not lower-case hex (never retried as base32);
  // InvalidLength: any other length than 52 (and 64); FailedToDecodeBase32: a foreign character or
  // non-zero unused bits; InvalidKeyData: bytes that do not decompress.
  static platform::error::Result<PublicKey, KeyParsingError> from_str(std::string_view text);
  // Reads the 52-character z-base-32 form (lower case only). FailedToDecodeBase32 when the text does
  // not decode; InvalidKeyData when it decodes to other than 32 bytes or bytes that do not decompress.
  static platform::error::Result<PublicKey, KeyParsingError> from_z32(std::string_view text);

  const std::array<std::uint8_t, 32>& as_bytes() const noexcept { return bytes_; }

  // 64 lower-case hex digits: the device ID shown to users.
  std::string display() const;
  // "PublicKey(" + display() + ")".
  std::string debug() const;
  // The first 5 bytes as 10 hex digits, for log fields.
  std::string short_text() const;
  // The 52-character z-base-32 form, the label of address records.
  std::string to_z32_text() const;

  // Strict Ed25519 verification: s below the group order, R decompresses, neither R nor this key of
  // small order, and s·B − k·A = R with k = SHA-512(R || A || M) mod L. SignatureError otherwise.
  platform::error::Result<void, SignatureError> verify(std::span<const std::uint8_t> message,
                                                       std::span<const std::uint8_t, 64> signature) const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

 private:
  explicit PublicKey(const std::array<std::uint8_t, 32>& bytes) : bytes_(bytes) {}
  std::array<std::uint8_t, 32> bytes_;
};

using EndpointId = PublicKey;

}  // namespace corvane

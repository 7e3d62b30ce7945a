/*
 * Holds a random MAC key and computes keyed BLAKE3 over byte strings to sign, verify and derive
 * reset tokens. Since a token depends on just the key and the connection id, it can be recomputed
 * without storing it per connection.
 */
#include "platform/quic/crypto/reset_key.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/blake3/blake3.h"
#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace platform::quic::crypto {

std::shared_ptr<const ResetKey> ResetKey::generate() {
  std::array<std::uint8_t, kKeySize> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) platform::error::panic("secure random source failed");
  auto out = std::make_shared<const ResetKey>(key);
  // The constructor copied the bytes, so this stack copy must be wiped separately; the destructor
  // wipes the other one.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

ResetKey::ResetKey(std::span<const std::uint8_t, kKeySize> key) noexcept {
  std::copy(key.begin(), key.end(), key_.begin());
}

ResetKey::~ResetKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

void ResetKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
  KESTRUNE_ASSERT(out.size() == kSignatureSize, "reset key signature buffer is 32 bytes");
  const platform::blake3::Digest d = platform::blake3::keyed_hash(key_, data);
  std::copy(d.begin(), d.end(), out.begin());
}

bool ResetKey::verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const {
  // Unlike sign, a wrong length is an ordinary refusal here, and it must precede the comparison,
  // which reads 32 bytes from signature.
  if (signature.size() != kSignatureSize) return false;
  const platform::blake3::Digest d = platform::blake3::keyed_hash(key_, data);
  return CRYPTO_memcmp(d.data(), signature.data(), kSignatureSize) == 0;
}

ResetToken ResetKey::reset_token(std::span<const std::uint8_t> cid) const {
  const platform::blake3::Digest d = platform::blake3::keyed_hash(key_, cid);
  ResetToken token{};
  std::copy_n(d.begin(), kResetTokenSize, token.begin());
  return token;
}

}  // namespace platform::quic::crypto

/*
 * Copies TLS traffic secrets into a fixed buffer, wipes them through OpenSSL on destruction and
 * compares them.
 */
#include "platform/quic/crypto/crypto_types.h"

#include <algorithm>

#include <openssl/crypto.h>

#include "platform/error/assert.h"

namespace platform::quic::crypto {

Secret::Secret(std::span<const std::uint8_t> bytes) noexcept : size_(bytes.size()) {
  KESTRUNE_ASSERT(bytes.size() <= bytes_.size(), "a TLS traffic secret is at most 48 bytes");
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

bool operator==(const Secret& a, const Secret& b) noexcept {
  // Only a length mismatch ends this early; the bytes are compared in time independent of their
  // values.
  return a.size_ == b.size_ && CRYPTO_memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) == 0;
}

}  // namespace platform::quic::crypto

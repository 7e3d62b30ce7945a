#pragma once
// The server's address-validation token key, drawn afresh at every bind so tokens never survive a
// restart. `seal` turns a token body (chosen by the transport: address, time, original cid …) into an
// opaque token; `open` gives the body back only for a token this key made with the same associated
// data. Each token is AEAD-protected (AES-256-GCM) under a key HKDF-derived from the 32-byte secret
// with the suite's hash and 32 random bytes carried in the token. Read-only after creation: any thread.
// The envelope is described in docs/formats/quic-address-validation-token.md.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/quic/crypto/crypto_types.h"

namespace platform::quic::crypto {

class TokenKey {
 public:
  // Random bytes carried in every token, then the tag.
  static constexpr std::size_t kOverhead = 32 + kTagSize;

  // 32 secret bytes from the secure random source, with the hash of `suite`.
  static std::shared_ptr<const TokenKey> generate(CipherSuite suite);
  TokenKey(CipherSuite suite, std::span<const std::uint8_t, 32> secret);
  ~TokenKey();
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;

  std::vector<std::uint8_t> seal(std::span<const std::uint8_t> body,
                                 std::span<const std::uint8_t> associated_data) const;
  // The body, or nothing when the token is malformed, forged or bound to other associated data.
  std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> token,
                                                std::span<const std::uint8_t> associated_data) const;

 private:
  CipherSuite suite_;
  std::array<std::uint8_t, 48> prk_;  // HKDF-Extract of the secret
};

}  // namespace platform::quic::crypto

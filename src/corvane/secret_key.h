#pragma once
// `SecretKey`: a device's Ed25519 secret key, the 32-byte seed plus what signing needs, derived once
// at construction. The seed is what the device's identity file holds. Key material never appears in
// any text form: `debug()` is "SecretKey(..)".

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "corvane/public_key.h"

namespace corvane {

class SecretKey {
 public:
  // Derives the signing key and the public key from the seed. Never fails.
  static SecretKey from_bytes(std::span<const std::uint8_t, 32> seed);
  // A new key from 32 bytes of the system's cryptographically secure random source. Never fails.
  static SecretKey generate();

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  const PublicKey& public_key() const noexcept { return public_; }
  // The 32 seed bytes (for writing the identity file only).
  const std::array<std::uint8_t, 32>& to_bytes() const noexcept { return seed_; }

  // Deterministic Ed25519 signature R || s. Never fails.
  std::array<std::uint8_t, 64> sign(std::span<const std::uint8_t> message) const;

  std::string debug() const { return "SecretKey(..)"; }

 private:
  SecretKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 64>& expanded,
            PublicKey pub);
  std::array<std::uint8_t, 32> seed_;
  std::array<std::uint8_t, 64> expanded_;  // seed || public key, the signing form
  PublicKey public_;
};

}  // namespace corvane

#pragma once
// The stateless-reset key: a keyed MAC (keyed BLAKE3 with 32 secret bytes) from which the endpoint
// derives the stateless reset token of each of its connection ids. A new key is drawn at every start
// and never stored; shared (read-only, any thread) by the endpoint and its connections.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/quic/crypto/crypto_error.h"

namespace platform::quic::crypto {

inline constexpr std::size_t kResetTokenSize = 16;
using ResetToken = std::array<std::uint8_t, kResetTokenSize>;

class ResetKey {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kSignatureSize = 32;

  // A key of 32 bytes from the operating system's secure random source.
  static std::shared_ptr<const ResetKey> generate();
  explicit ResetKey(std::span<const std::uint8_t, kKeySize> key) noexcept;
  ~ResetKey();
  ResetKey(const ResetKey&) = delete;
  ResetKey& operator=(const ResetKey&) = delete;

  static constexpr std::size_t signature_length() noexcept { return kSignatureSize; }
  // Writes the keyed BLAKE3 hash of `data` into `out`. A buffer of another length than 32 is a
  // programming error and stops the program.
  void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const;
  // True when `signature` is exactly 32 bytes and equals the hash of `data` (compared in constant time).
  bool verify(std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const;

  // The stateless reset token of the local connection id `cid`: the first 16 bytes of its signature.
  ResetToken reset_token(std::span<const std::uint8_t> cid) const;

 private:
  std::array<std::uint8_t, kKeySize> key_;
};

}  // namespace platform::quic::crypto

#pragma once
// Vocabulary shared by the QUIC packet protection and its TLS handshake.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::quic::crypto {

// The four packet protection levels of QUIC v1.
enum class EncryptionLevel : std::uint8_t { Initial = 0, ZeroRtt = 1, Handshake = 2, OneRtt = 3 };
inline constexpr std::size_t kEncryptionLevelCount = 4;

// The TLS 1.3 cipher suites QUIC may negotiate (TLS13_AES_128_GCM_SHA256 and so on).
enum class CipherSuite : std::uint8_t { Aes128GcmSha256, Aes256GcmSha384, ChaCha20Poly1305Sha256 };

// Key-exchange groups offered in the handshake.
enum class KxGroup : std::uint8_t { X25519, Secp256r1, Secp384r1 };

// Which end of the connection we are.
enum class Side : std::uint8_t { Client, Server };

// The hash length of a suite, which is the length of its traffic secrets.
constexpr std::size_t secret_size(CipherSuite suite) noexcept {
  return suite == CipherSuite::Aes256GcmSha384 ? 48 : 32;
}
// The AEAD key length of a suite.
constexpr std::size_t key_size(CipherSuite suite) noexcept {
  return suite == CipherSuite::Aes128GcmSha256 ? 16 : 32;
}
// Every QUIC v1 AEAD has a 16-byte tag, a 12-byte nonce and samples 16 bytes for header protection.
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kIvSize = 12;
inline constexpr std::size_t kSampleSize = 16;
// The header protection mask: byte 0 masks the first header byte, bytes 1..4 the packet number.
inline constexpr std::size_t kHeaderMaskSize = 5;
using HeaderMask = std::array<std::uint8_t, kHeaderMaskSize>;

// A TLS traffic secret (32 or 48 bytes). Wiped when destroyed.
class Secret {
 public:
  Secret() = default;
  // Precondition: bytes.size() <= 48.
  explicit Secret(std::span<const std::uint8_t> bytes) noexcept;
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  ~Secret();

  std::span<const std::uint8_t> bytes() const noexcept { return {bytes_.data(), size_}; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  friend bool operator==(const Secret& a, const Secret& b) noexcept;

 private:
  std::array<std::uint8_t, 48> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace platform::quic::crypto

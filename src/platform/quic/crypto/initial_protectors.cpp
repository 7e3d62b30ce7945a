/*
 * Derives the QUIC v1 Initial keys from the client's first destination connection id, and computes
 * and checks the Retry integrity tag. `initial_protectors` obtains both directional secrets from
 * `initial_secrets` and assigns them to receiving and sending by side. `verify_retry_integrity`
 * recomputes the tag with `retry_integrity_tag` and compares. Failures inside OpenSSL panic, while
 * a Retry packet that does not verify only yields false.
 */
#include "platform/quic/crypto/initial_protectors.h"

#include <array>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/error/panic.h"

namespace platform::quic::crypto {

namespace {

// Fixed by QUIC v1 and public: both ends must use the same bytes, or neither could open the
// other's Initial packets.
constexpr std::array<std::uint8_t, 20> kInitialSaltV1 = {
    0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
    0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 16> kRetryKeyV1 = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                                      0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr std::array<std::uint8_t, 12> kRetryNonceV1 = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                                        0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};

}  // namespace

InitialSecrets initial_secrets(std::span<const std::uint8_t> client_dcid) {
  std::array<std::uint8_t, 32> initial{};
  unsigned len = 0;
  // This is HKDF-Extract: the salt is the HMAC key and the connection id the message, giving 32
  // bytes.
  if (HMAC(EVP_sha256(), kInitialSaltV1.data(), kInitialSaltV1.size(), client_dcid.data(),
           client_dcid.size(), initial.data(), &len) == nullptr)
    platform::error::panic("HMAC failed");
  std::array<std::uint8_t, 32> client{};
  std::array<std::uint8_t, 32> server{};
  hkdf_expand_label(CipherSuite::Aes128GcmSha256, initial, "client in", client);
  hkdf_expand_label(CipherSuite::Aes128GcmSha256, initial, "server in", server);
  InitialSecrets out{Secret(client), Secret(server)};
  // `out` already holds its own copies, which `Secret` wipes itself, so these plain arrays are
  // cleared by hand.
  OPENSSL_cleanse(initial.data(), initial.size());
  OPENSSL_cleanse(client.data(), client.size());
  OPENSSL_cleanse(server.data(), server.size());
  return out;
}

InitialProtectors initial_protectors(std::span<const std::uint8_t> client_dcid, Side side) {
  InitialSecrets s = initial_secrets(client_dcid);
  // Each secret is named after its sender, so a server seals with "server in" and opens with
  // "client in".
  const Secret& ours = side == Side::Client ? s.client : s.server;
  const Secret& theirs = side == Side::Client ? s.server : s.client;
  return InitialProtectors{PacketProtector::from_secret(CipherSuite::Aes128GcmSha256, theirs),
                           PacketProtector::from_secret(CipherSuite::Aes128GcmSha256, ours)};
}

RetryTag retry_integrity_tag(std::span<const std::uint8_t> original_dcid,
                             std::span<const std::uint8_t> retry_without_tag) {
  // AES-128-GCM over an empty plaintext; the pseudo-packet (ODCID length, ODCID, Retry packet) is the
  // associated data, fed in pieces.
  RetryTag tag{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) platform::error::panic("EVP_CIPHER_CTX_new failed");
  const std::uint8_t odcid_len = static_cast<std::uint8_t>(original_dcid.size());
  int len = 0;
  // A null output pointer makes an update count as associated data. The pieces must go in this
  // order, and the tag can be read only after the final call. The chain stops at the first
  // failure, so the context is still freed once below before any panic.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kRetryKeyV1.data(), kRetryNonceV1.data()) == 1 &&
            EVP_EncryptUpdate(ctx, nullptr, &len, &odcid_len, 1) == 1 &&
            (original_dcid.empty() ||
             EVP_EncryptUpdate(ctx, nullptr, &len, original_dcid.data(), static_cast<int>(original_dcid.size())) == 1) &&
            (retry_without_tag.empty() ||
             EVP_EncryptUpdate(ctx, nullptr, &len, retry_without_tag.data(),
                               static_cast<int>(retry_without_tag.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, tag.data(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) platform::error::panic("Retry integrity tag computation failed");
  return tag;
}

bool verify_retry_integrity(std::span<const std::uint8_t> original_dcid,
                            std::span<const std::uint8_t> retry_packet) {
  // The id length is authenticated as a single byte, so an id over 255 bytes could not be
  // represented.
  if (retry_packet.size() < kTagSize || original_dcid.size() > 255) return false;
  const std::size_t body = retry_packet.size() - kTagSize;
  RetryTag expected = retry_integrity_tag(original_dcid, retry_packet.first(body));
  return CRYPTO_memcmp(expected.data(), retry_packet.data() + body, kTagSize) == 0;
}

}  // namespace platform::quic::crypto

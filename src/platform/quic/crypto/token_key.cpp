/*
 * Derives a fresh key for each address-validation token and seals or opens the token with OpenSSL.
 * The constructor condenses the secret into prk_ once, and from then on seal and open only read
 * it. Both rebuild the same label from the random bytes at the front of the token, expand prk_
 * into that token's key and run the shared aead helper in opposite directions. Sealing panics when
 * a cipher step fails, while open gives an empty result for a token that does not verify.
 */
#include "platform/quic/crypto/token_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/error/panic.h"
#include "platform/quic/crypto/packet_protector.h"

namespace platform::quic::crypto {

namespace {

constexpr std::size_t kRandomSize = 32;

const EVP_MD* hash_of(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

void random_bytes(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) platform::error::panic("secure random source failed");
}

// AES-256-GCM with an all-zero nonce: safe because every token has its own key.
bool aead(bool seal, std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> aad,
          std::span<const std::uint8_t> in, std::uint8_t* out, std::uint8_t* tag) {
  static constexpr std::array<std::uint8_t, kIvSize> kNonce{};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) platform::error::panic("EVP_CIPHER_CTX_new failed");
  int len = 0;
  // Order matters here: associated data (passed with a null output) has to precede the body, and
  // && stops at the first failure. When opening, plaintext reaches out before the tag has been
  // checked, so the caller must discard it if the result is false.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), kNonce.data(), seal ? 1 : 0) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1) &&
            (in.empty() || EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1);
  // Opening needs the expected tag in place before the final call, which does the comparison;
  // sealing can read the tag only after that call has computed it.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out + in.size(), &len) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace

std::shared_ptr<const TokenKey> TokenKey::generate(CipherSuite suite) {
  std::array<std::uint8_t, 32> secret{};
  random_bytes(secret);
  auto key = std::make_shared<const TokenKey>(suite, secret);
  // The key object keeps only the extracted prk_, so the raw secret can be wiped from the stack as
  // soon as the constructor has run.
  OPENSSL_cleanse(secret.data(), secret.size());
  return key;
}

// SHA-384 fills all 48 bytes of prk_, whereas SHA-256 fills the first 32 and leaves the other 16
// at their initial zero. That is why seal and open hand on only the first secret_size(suite_)
// bytes.
TokenKey::TokenKey(CipherSuite suite, std::span<const std::uint8_t, 32> secret) : suite_(suite), prk_{} {
  // HKDF-Extract with an empty salt (a string of zeros of the hash length).
  static constexpr std::array<std::uint8_t, 48> kZeroSalt{};
  unsigned len = 0;
  if (HMAC(hash_of(suite), kZeroSalt.data(), static_cast<int>(secret_size(suite)), secret.data(), secret.size(),
           prk_.data(), &len) == nullptr)
    platform::error::panic("HMAC failed");
}

TokenKey::~TokenKey() { OPENSSL_cleanse(prk_.data(), prk_.size()); }

std::vector<std::uint8_t> TokenKey::seal(std::span<const std::uint8_t> body,
                                         std::span<const std::uint8_t> associated_data) const {
  // Layout is random bytes, ciphertext, tag. A 20-byte body puts the ciphertext at offsets 32 to
  // 51 and the tag from 52 on, since GCM keeps the body's length.
  std::vector<std::uint8_t> token(kRandomSize + body.size() + kTagSize);
  random_bytes(std::span(token.data(), kRandomSize));
  std::array<std::uint8_t, 32> key{};
  const std::span<const std::uint8_t> prk(prk_.data(), secret_size(suite_));
  // The per-token key: HKDF-Expand-Label(prk, "token" + random) keeps each key independent.
  std::string label = "quic token ";
  // The explicit length is needed because the random bytes may contain zeros, which would end a C
  // string early.
  label.append(reinterpret_cast<const char*>(token.data()), kRandomSize);
  hkdf_expand_label(suite_, prk, label, key);
  if (!aead(true, key, associated_data, body, token.data() + kRandomSize, token.data() + kRandomSize + body.size()))
    platform::error::panic("token sealing failed");
  OPENSSL_cleanse(key.data(), key.size());
  return token;
}

std::optional<std::vector<std::uint8_t>> TokenKey::open(std::span<const std::uint8_t> token,
                                                        std::span<const std::uint8_t> associated_data) const {
  // This check keeps the subtraction below from wrapping around. A token of exactly kOverhead
  // bytes passes with an empty body, and its tag is still verified.
  if (token.size() < kOverhead) return std::nullopt;
  const std::size_t body_size = token.size() - kOverhead;
  std::array<std::uint8_t, 32> key{};
  std::string label = "quic token ";
  label.append(reinterpret_cast<const char*>(token.data()), kRandomSize);
  hkdf_expand_label(suite_, std::span<const std::uint8_t>(prk_.data(), secret_size(suite_)), label, key);
  std::vector<std::uint8_t> body(body_size);
  std::array<std::uint8_t, kTagSize> tag{};
  // aead takes a writable tag pointer because sealing stores through it, so the tag is copied out
  // of the read-only token.
  std::copy_n(token.data() + kRandomSize + body_size, kTagSize, tag.begin());
  const bool ok = aead(false, key, associated_data, token.subspan(kRandomSize, body_size), body.data(), tag.data());
  // Wiping comes before the result is tested, so the key is cleared on failure too.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return std::nullopt;
  return body;
}

}  // namespace platform::quic::crypto

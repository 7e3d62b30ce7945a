/*
 * Turns a traffic secret into keyed cipher state that seals, opens and masks QUIC packets.
 * `from_secret` derives the header protection key and builds a shared `ProtectorState`, which
 * derives the IV and owns a `Lane`; the lane derives the AEAD key. For each packet sealed or
 * opened, the state mixes path id and packet number into the IV and a lane runs the cipher with
 * that nonce. Handles for another thread share the state but use its second lane, except in the
 * `_as_owner` calls. A lane's contexts change with use, so one thread at a time may use it.
 */
#include "platform/quic/crypto/packet_protector.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <gnutls/crypto.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/error/assert.h"
#include "platform/error/panic.h"

namespace platform::quic::crypto {

namespace {

const EVP_MD* suite_hash(CipherSuite suite) {
  return suite == CipherSuite::Aes256GcmSha384 ? EVP_sha384() : EVP_sha256();
}

// Only the ChaCha20 branch of `Lane` asks for this, since AES-GCM is keyed through GnuTLS.
const EVP_CIPHER* suite_aead(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return EVP_aes_128_gcm();
    case CipherSuite::Aes256GcmSha384: return EVP_aes_256_gcm();
    case CipherSuite::ChaCha20Poly1305Sha256: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

// Header protection uses the bare cipher without authentication: a single AES block, or the
// ChaCha20 keystream.
const EVP_CIPHER* suite_hp(CipherSuite suite) {
  switch (suite) {
    case CipherSuite::Aes128GcmSha256: return EVP_aes_128_ecb();
    case CipherSuite::Aes256GcmSha384: return EVP_aes_256_ecb();
    case CipherSuite::ChaCha20Poly1305Sha256: return EVP_chacha20();
  }
  return nullptr;
}

// Failures of these calls mean OpenSSL is broken or out of memory, not bad input.
void check(int ok, const char* what) {
  if (ok != 1) [[unlikely]]
    platform::error::panic(what);
}

// Owns one OpenSSL context. Copying is disabled because two owners would free the same context
// twice.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (ctx == nullptr) platform::error::panic("EVP_CIPHER_CTX_new failed");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

}  // namespace

// Fills all of `out` by building the TLS 1.3 label structure and running HKDF-Expand over it with
// the suite's hash. The length of `out` is part of the hashed input, so asking for a different
// length changes every byte, not just the count.
void hkdf_expand_label(CipherSuite suite, std::span<const std::uint8_t> secret,
                       std::string_view label, std::span<std::uint8_t> out) {
  // The label limit leaves room for the 6-byte prefix: 249 + 6 = 255, the most a one-byte length
  // can hold. With at most 255 output bytes, SHA-256 needs no more than 8 rounds, so the one-byte
  // counter cannot wrap.
  KESTRUNE_ASSERT(out.size() <= 255 && label.size() <= 249, "HKDF-Expand-Label output or label too long");
  // HkdfLabel: uint16 length, opaque label<7..255> = "tls13 " + label, opaque context<0..255> = "".
  std::array<std::uint8_t, 2 + 1 + 255 + 1> info{};
  std::size_t n = 0;
  // For "quic key" and a 16-byte output, `info` becomes 00 10, then 0e (6 + 8 = 14), the 14 label
  // bytes and a closing 00: 18 bytes in total.
  info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
  info[n++] = static_cast<std::uint8_t>(out.size());
  info[n++] = static_cast<std::uint8_t>(6 + label.size());
  std::memcpy(info.data() + n, "tls13 ", 6);
  n += 6;
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  // The context is empty, but its zero length byte must still be hashed.
  info[n++] = 0;

  // HKDF-Expand: T(i) = HMAC(secret, T(i-1) || info || i).
  const EVP_MD* md = suite_hash(suite);
  std::array<std::uint8_t, 64> t{};
  // Zero makes the first round hash no previous block, as T(0) is empty.
  unsigned t_len = 0;
  std::array<std::uint8_t, 64 + sizeof(info) + 1> block{};
  std::size_t done = 0;
  // The counter starts at 1, as HKDF requires. An empty `out` runs no round at all.
  for (std::uint8_t i = 1; done < out.size(); ++i) {
    std::size_t b = 0;
    std::memcpy(block.data(), t.data(), t_len);
    b += t_len;
    std::memcpy(block.data() + b, info.data(), n);
    b += n;
    block[b++] = i;
    if (HMAC(md, secret.data(), static_cast<int>(secret.size()), block.data(), b, t.data(), &t_len) ==
        nullptr)
      platform::error::panic("HMAC failed");
    // The last block is cut to what is still wanted: a 32-byte key under SHA-384 takes 32 of the
    // 48 bytes and finishes in one round.
    std::size_t take = std::min<std::size_t>(t_len, out.size() - done);
    std::memcpy(out.data() + done, t.data(), take);
    done += take;
  }
  // Both buffers hold output keying material: `t` the latest block, `block` the one before it when
  // there were several rounds.
  OPENSSL_cleanse(t.data(), t.size());
  OPENSSL_cleanse(block.data(), block.size());
}

namespace detail {

// One set of cipher contexts keyed for a protector, used by one thread at a time. AES-GCM runs
// through GnuTLS's AEAD interface (nonce, associated data and the payload in one call: opened in
// place, sealed from a scratch copy); ChaCha20-Poly1305 stays on OpenSSL, whose implementation of it
// is the fast one here.
struct Lane {
  CipherSuite suite;
  // Stays null for ChaCha20-Poly1305; `seal`, `open` and `open_to` choose the library by testing
  // it.
  gnutls_aead_cipher_hd_t gcm = nullptr;
  std::unique_ptr<CipherCtx> seal_ctx;  // ChaCha20-Poly1305
  std::unique_ptr<CipherCtx> open_ctx;
  std::unique_ptr<CipherCtx> hp_ctx;    // AES-ECB (keyed once, one block per packet) or ChaCha20

  // Derives the AEAD key from `secret`, but takes the header protection key ready made, because
  // that key outlives a key update while the AEAD key does not.
  Lane(CipherSuite s, const Secret& secret, std::span<const std::uint8_t> hp_key) : suite(s) {
    std::array<std::uint8_t, 32> key{};
    const std::size_t ks = key_size(suite);
    hkdf_expand_label(suite, secret.bytes(), "quic key", std::span(key.data(), ks));
    if (suite == CipherSuite::ChaCha20Poly1305Sha256) {
      seal_ctx = std::make_unique<CipherCtx>();
      open_ctx = std::make_unique<CipherCtx>();
      const EVP_CIPHER* aead = suite_aead(suite);
      // The order matters: the cipher is chosen first, then the nonce length, and the key last.
      // The nonce is left out here and set for each packet.
      check(EVP_EncryptInit_ex(seal_ctx->ctx, aead, nullptr, nullptr, nullptr), "AEAD init");
      check(EVP_CIPHER_CTX_ctrl(seal_ctx->ctx, EVP_CTRL_AEAD_SET_IVLEN, kIvSize, nullptr), "AEAD ivlen");
      check(EVP_EncryptInit_ex(seal_ctx->ctx, nullptr, nullptr, key.data(), nullptr), "AEAD key");
      check(EVP_DecryptInit_ex(open_ctx->ctx, aead, nullptr, nullptr, nullptr), "AEAD init");
      check(EVP_CIPHER_CTX_ctrl(open_ctx->ctx, EVP_CTRL_AEAD_SET_IVLEN, kIvSize, nullptr), "AEAD ivlen");
      check(EVP_DecryptInit_ex(open_ctx->ctx, nullptr, nullptr, key.data(), nullptr), "AEAD key");
    } else {
      // Only the first `ks` bytes are key: 16 for AES-128, although the array holds 32.
      gnutls_datum_t k{key.data(), static_cast<unsigned>(ks)};
      const gnutls_cipher_algorithm_t alg =
          suite == CipherSuite::Aes128GcmSha256 ? GNUTLS_CIPHER_AES_128_GCM : GNUTLS_CIPHER_AES_256_GCM;
      if (gnutls_aead_cipher_init(&gcm, alg, &k) != 0) platform::error::panic("AES-GCM init failed");
    }
    // The contexts have taken the key by now, so the local copy can go.
    OPENSSL_cleanse(key.data(), key.size());
    hp_ctx = std::make_unique<CipherCtx>();
    // For ChaCha20 only the key is set here; the IV comes from each packet's sample.
    check(EVP_EncryptInit_ex(hp_ctx->ctx, suite_hp(suite), nullptr, hp_key.data(), nullptr), "HP init");
    if (suite != CipherSuite::ChaCha20Poly1305Sha256) EVP_CIPHER_CTX_set_padding(hp_ctx->ctx, 0);
  }
  ~Lane() {
    if (gcm != nullptr) gnutls_aead_cipher_deinit(gcm);
  }
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Computes the mask from 16 bytes of ciphertext. Sender and receiver get the same mask from the
  // same sample, so applying it with xor both adds and removes the protection.
  HeaderMask header_mask(std::span<const std::uint8_t, kSampleSize> sample) {
    HeaderMask mask{};
    EVP_CIPHER_CTX* ctx = hp_ctx->ctx;
    int len = 0;
    if (suite == CipherSuite::ChaCha20Poly1305Sha256) {
      // The sample is the 16-byte ChaCha20 IV: 4-byte little-endian block counter, then the nonce.
      static constexpr std::array<std::uint8_t, kHeaderMaskSize> kZeros{};
      // Setting the IV restarts the keystream while keeping the key; without it the mask would
      // continue from the previous packet. Encrypting zeros then yields the keystream itself.
      check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, sample.data()), "HP iv");
      check(EVP_EncryptUpdate(ctx, mask.data(), &len, kZeros.data(), kHeaderMaskSize), "HP mask");
    } else {
      // One block straight through the keyed context: the update call's buffering of partial blocks
      // would cost more than the block itself.
      std::array<std::uint8_t, 16> block;
      if (EVP_Cipher(ctx, block.data(), sample.data(), kSampleSize) <= 0) [[unlikely]]
        platform::error::panic("HP mask");
      std::copy_n(block.begin(), kHeaderMaskSize, mask.begin());
    }
    return mask;
  }

  // Encrypts `payload` in place, authenticates `header` with it and writes the tag. The nonce must
  // not repeat under the same key with different data. Failure panics, since no packet content
  // should make sealing fail.
  void seal(const std::array<std::uint8_t, kIvSize>& nonce, std::span<const std::uint8_t> header,
            std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag) {
    if (gcm != nullptr) {
      // True when the tag directly follows the payload, as when both are parts of one packet
      // buffer.
      if (!payload.empty() && tag.data() == payload.data() + payload.size()) {
        // The one-shot call (ciphertext and tag written end to end) costs about a tenth less per
        // packet than the in-place vector call below. Its input may not overlap its output, so the
        // plaintext goes through this thread's scratch buffer first, a copy of a few cached lines.
        thread_local std::vector<std::uint8_t> plain;
        // The buffer only grows, so later packets of the same size or smaller need no allocation.
        // Being per thread, it is never shared by two lanes sealing at the same time.
        if (plain.size() < payload.size()) plain.resize(payload.size());
        std::copy(payload.begin(), payload.end(), plain.begin());
        // Goes in as the room available and comes back as the bytes written, which must be exactly
        // payload plus tag.
        std::size_t sealed = payload.size() + kTagSize;
        if (gnutls_aead_cipher_encrypt(gcm, nonce.data(), nonce.size(), header.data(), header.size(), kTagSize,
                                       plain.data(), payload.size(), payload.data(), &sealed) != 0 ||
            sealed != payload.size() + kTagSize) [[unlikely]]
          platform::error::panic("AES-GCM seal failed");
        return;
      }
      // The vector type has no const pointer, hence the cast; the header is only read as
      // associated data.
      giovec_t aad{const_cast<std::uint8_t*>(header.data()), header.size()};
      giovec_t data{payload.data(), payload.size()};
      std::size_t tag_size = kTagSize;
      if (gnutls_aead_cipher_encryptv2(gcm, nonce.data(), nonce.size(), &aad, 1, &data, payload.empty() ? 0 : 1,
                                       tag.data(), &tag_size) != 0 ||
          tag_size != kTagSize) [[unlikely]]
        platform::error::panic("AES-GCM seal failed");
      return;
    }
    EVP_CIPHER_CTX* ctx = seal_ctx->ctx;
    int len = 0;
    // Passing only the nonce keeps the cipher and key from the constructor and starts a new
    // message.
    check(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()), "AEAD nonce");
    // The header must go in before any payload, because the AEAD authenticates associated data
    // first.
    check(EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())), "AEAD aad");
    if (!payload.empty())
      check(EVP_EncryptUpdate(ctx, payload.data(), &len, payload.data(), static_cast<int>(payload.size())),
            "AEAD seal");
    // Adds no ciphertext, but completes the tag, so it has to come before the tag is fetched.
    check(EVP_EncryptFinal_ex(ctx, payload.data() + payload.size(), &len), "AEAD final");
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag.data()), "AEAD tag");
  }

  // Decrypts the first `n` bytes in place and checks the tag after them; the caller guarantees `n
  // + kTagSize` bytes. A failure returns false instead of panicking, because a forged or damaged
  // packet is ordinary input.
  bool open(const std::array<std::uint8_t, kIvSize>& nonce, std::span<const std::uint8_t> header,
            std::span<std::uint8_t> payload_and_tag, std::size_t n) {
    if (gcm != nullptr) {
      giovec_t aad{const_cast<std::uint8_t*>(header.data()), header.size()};
      giovec_t data{payload_and_tag.data(), n};
      return gnutls_aead_cipher_decryptv2(gcm, nonce.data(), nonce.size(), &aad, 1, &data, n == 0 ? 0 : 1,
                                          payload_and_tag.data() + n, kTagSize) == 0;
    }
    return chacha_open(nonce, header, payload_and_tag.data(), n, payload_and_tag.data());
  }

  // As `open`, into `out` (the one-shot call: the ciphertext stays as it was).
  bool open_to(const std::array<std::uint8_t, kIvSize>& nonce, std::span<const std::uint8_t> header,
               std::span<const std::uint8_t> payload_and_tag, std::size_t n, std::uint8_t* out) {
    if (gcm != nullptr) {
      // Room for `n` bytes on the way in, the decrypted length on the way out; anything but `n`
      // counts as failure.
      std::size_t plain = n;
      return gnutls_aead_cipher_decrypt(gcm, nonce.data(), nonce.size(), header.data(), header.size(), kTagSize,
                                        payload_and_tag.data(), n + kTagSize, out, &plain) == 0 &&
             plain == n;
    }
    return chacha_open(nonce, header, payload_and_tag.data(), n, out);
  }

  // ChaCha20-Poly1305: the `n` bytes at `in`, followed by their tag, opened into `out` (which may be `in`).
  bool chacha_open(const std::array<std::uint8_t, kIvSize>& nonce, std::span<const std::uint8_t> header,
                   const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    EVP_CIPHER_CTX* ctx = open_ctx->ctx;
    int len = 0;
    std::array<std::uint8_t, kTagSize> tag;
    // Copied because the control call below takes a non-const pointer, while `in` is const.
    std::copy_n(in + n, kTagSize, tag.begin());
    // These calls bypass `check`, so that a packet which fails to open is reported and does not
    // panic.
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
    if (EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) return false;
    // The plaintext is written before the tag is verified, so `out` must not be used unless this
    // method returns true.
    if (n > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) != 1) return false;
    return EVP_DecryptFinal_ex(ctx, out + n, &len) == 1;
  }
};

// The keys of one protector, set up once: every per-packet call goes straight to a lane's cipher
// without parameter lookups. The owner's lane serves the connection's thread; a second lane, made
// on first need, serves the one other thread that seals packets handed to it (OffThreadSealer) or
// opens packets ahead of the connection (OffThreadOpener).
struct ProtectorState {
  CipherSuite suite;
  Secret secret;
  std::array<std::uint8_t, 32> hp_key{};
  std::array<std::uint8_t, kIvSize> iv{};
  Lane own;
  std::unique_ptr<Lane> off_thread;

  // `own` is built from the parameters because `hp_key` and `iv` are filled only in the body,
  // after all members exist. `hp` must have exactly the suite's key size.
  ProtectorState(CipherSuite s, const Secret& sec, std::span<const std::uint8_t> hp)
      : suite(s), secret(sec), own(s, sec, hp) {
    std::copy(hp.begin(), hp.end(), hp_key.begin());
    hkdf_expand_label(suite, secret.bytes(), "quic iv", iv);
  }
  ~ProtectorState() {
    // Only the raw arrays need wiping here; `secret` wipes itself.
    OPENSSL_cleanse(hp_key.data(), hp_key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
  }
  ProtectorState(const ProtectorState&) = delete;
  ProtectorState& operator=(const ProtectorState&) = delete;

  // Trims the array to the suite's key length, 16 bytes for AES-128 and 32 otherwise, so it can be
  // passed on to a new lane or state.
  std::span<const std::uint8_t> hp() const { return std::span(hp_key.data(), key_size(suite)); }
  void nonce(std::uint32_t path_id, std::uint64_t pn, std::array<std::uint8_t, kIvSize>& out) const {
    out = path_nonce(iv, path_id, pn);
  }
  // Seals on `lane` (own, or off_thread) the packet numbered `pn` on `path_id`.
  void seal(Lane& lane, std::uint64_t pn, std::span<const std::uint8_t> header, std::span<std::uint8_t> payload,
            std::span<std::uint8_t, kTagSize> tag, std::uint32_t path_id) const {
    std::array<std::uint8_t, kIvSize> n;
    nonce(path_id, pn, n);
    lane.seal(n, header, payload, tag);
  }
};

}  // namespace detail

PacketProtector::PacketProtector(std::shared_ptr<detail::ProtectorState> state) noexcept
    : state_(std::move(state)) {}
// Moving empties the source's state pointer, and the methods dereference it unchecked, so a
// moved-from protector may only be assigned to or destroyed.
PacketProtector::PacketProtector(PacketProtector&&) noexcept = default;
PacketProtector& PacketProtector::operator=(PacketProtector&&) noexcept = default;
PacketProtector::~PacketProtector() = default;

// Starts a key chain: this is where the header protection key is derived, and `next_generation`
// then carries it along unchanged.
PacketProtector PacketProtector::from_secret(CipherSuite suite, const Secret& secret) {
  KESTRUNE_ASSERT(secret.size() == secret_size(suite), "traffic secret length matches the suite hash");
  std::array<std::uint8_t, 32> hp{};
  const std::size_t ks = key_size(suite);
  hkdf_expand_label(suite, secret.bytes(), "quic hp", std::span(hp.data(), ks));
  auto state = std::make_shared<detail::ProtectorState>(suite, secret, std::span(hp.data(), ks));
  OPENSSL_cleanse(hp.data(), hp.size());
  return PacketProtector(std::move(state));
}

CipherSuite PacketProtector::suite() const noexcept { return state_->suite; }
const Secret& PacketProtector::secret() const noexcept { return state_->secret; }

// Uses the owner's lane, so it must not overlap `seal`, `open` or an `_as_owner` call on another
// thread.
HeaderMask PacketProtector::header_mask(std::span<const std::uint8_t, kSampleSize> sample) {
  return state_->own.header_mask(sample);
}

std::array<std::uint8_t, kIvSize> path_nonce(const std::array<std::uint8_t, kIvSize>& iv, std::uint32_t path_id,
                                             std::uint64_t packet_number) {
  // IV xor (path id (32) || 0b00 || packet number (62)); path 0 gives the plain QUIC v1 nonce.
  std::array<std::uint8_t, kIvSize> out = iv;
  // The packet number goes big-endian into bytes 4 to 11, the path id below into bytes 0 to 3.
  // Packet 5 on path 1 changes byte 11 by xor 5 and byte 3 by xor 1. Two paths can therefore use
  // the same packet number without sharing a nonce.
  for (int i = 0; i < 8; ++i) out[kIvSize - 1 - i] ^= static_cast<std::uint8_t>(packet_number >> (8 * i));
  for (int i = 0; i < 4; ++i) out[kIvSize - 9 - i] ^= static_cast<std::uint8_t>(path_id >> (8 * i));
  return out;
}

void PacketProtector::seal(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag,
                           std::uint32_t path_id) {
  state_->seal(state_->own, packet_number, header, payload, tag, path_id);
}

// Opens in place on the owner's lane. `plaintext_size` is written only on success; an input of
// exactly 16 bytes is a tag alone and can succeed with size 0.
bool PacketProtector::open(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                           std::span<std::uint8_t> payload_and_tag, std::size_t& plaintext_size,
                           std::uint32_t path_id) {
  // Keeps the subtraction below from wrapping around on a short packet.
  if (payload_and_tag.size() < kTagSize) return false;
  const std::size_t n = payload_and_tag.size() - kTagSize;
  std::array<std::uint8_t, kIvSize> nonce;
  state_->nonce(path_id, packet_number, nonce);
  if (!state_->own.open(nonce, header, payload_and_tag, n)) return false;
  plaintext_size = n;
  return true;
}

// Creates the second lane on first use, without locking, so the calls that may create it must not
// run at the same time. Sealers and openers from one protector share that lane, so together they
// may serve only one other thread at a time. The handle shares ownership of the state and stays
// usable after the protector is gone.
OffThreadSealer PacketProtector::off_thread_sealer() {
  if (!state_->off_thread) state_->off_thread = std::make_unique<detail::Lane>(state_->suite, state_->secret, state_->hp());
  return OffThreadSealer(state_);
}

void OffThreadSealer::seal(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                           std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag,
                           std::uint32_t path_id) {
  // The lane is certain to exist, because `off_thread_sealer` creates it before making the handle.
  state_->seal(*state_->off_thread, packet_number, header, payload, tag, path_id);
}

HeaderMask OffThreadSealer::header_mask(std::span<const std::uint8_t, kSampleSize> sample) {
  return state_->off_thread->header_mask(sample);
}

// For the owner's thread when it holds only the handle: it uses the owner's lane and leaves the
// second one untouched. The nonce and keys are the same on either lane, so the sealed bytes are
// too.
void OffThreadSealer::seal_as_owner(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                                    std::span<std::uint8_t> payload, std::span<std::uint8_t, kTagSize> tag,
                                    std::uint32_t path_id) {
  state_->seal(state_->own, packet_number, header, payload, tag, path_id);
}

HeaderMask OffThreadSealer::header_mask_as_owner(std::span<const std::uint8_t, kSampleSize> sample) {
  return state_->own.header_mask(sample);
}

OffThreadOpener PacketProtector::off_thread_opener() {
  if (!state_->off_thread) state_->off_thread = std::make_unique<detail::Lane>(state_->suite, state_->secret, state_->hp());
  return OffThreadOpener(state_);
}

// Opens into `out` and leaves the ciphertext intact, unlike `PacketProtector::open`. After a false
// result `plaintext_size` is unchanged and `out` must be ignored.
bool OffThreadOpener::open_to(std::uint64_t packet_number, std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> payload_and_tag, std::span<std::uint8_t> out,
                              std::size_t& plaintext_size, std::uint32_t path_id) {
  if (payload_and_tag.size() < kTagSize) return false;
  const std::size_t n = payload_and_tag.size() - kTagSize;
  KESTRUNE_ASSERT(out.size() >= n, "room for the plaintext");
  std::array<std::uint8_t, kIvSize> nonce;
  state_->nonce(path_id, packet_number, nonce);
  if (!state_->off_thread->open_to(nonce, header, payload_and_tag, n, out.data())) return false;
  plaintext_size = n;
  return true;
}

HeaderMask OffThreadOpener::header_mask(std::span<const std::uint8_t, kSampleSize> sample) {
  return state_->off_thread->header_mask(sample);
}

// Builds the protector for the next key phase and leaves this one usable, so packets from the old
// phase can still be opened.
PacketProtector PacketProtector::next_generation() const {
  const CipherSuite suite = state_->suite;
  std::array<std::uint8_t, 48> next{};
  const std::size_t ss = secret_size(suite);
  // The new secret depends only on the current one, so both ends reach the same keys after the
  // same number of updates.
  hkdf_expand_label(suite, state_->secret.bytes(), "quic ku", std::span(next.data(), ss));
  Secret next_secret(std::span<const std::uint8_t>(next.data(), ss));
  OPENSSL_cleanse(next.data(), next.size());
  // The header protection key is passed on because QUIC does not change it in a key update: the
  // receiver must unmask the header to read the key phase bit before it knows which keys apply.
  auto state = std::make_shared<detail::ProtectorState>(suite, next_secret, state_->hp());
  return PacketProtector(std::move(state));
}

}  // namespace platform::quic::crypto

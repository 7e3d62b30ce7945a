/*
 * Derives an Ed25519 key pair from a 32-byte seed with libsodium and signs with it. A generated
 * key is a random seed sent down the same path as a given one, so the seed alone is enough to
 * rebuild a key.
 */
#include "corvane/secret_key.h"

#include <algorithm>

#include <sodium.h>

#include "platform/error/panic.h"

namespace corvane {
namespace {

void ensure_sodium() {
  // The static runs the initialisation once, even with several threads arriving together.
  // sodium_init returns 1 when the library was already initialised, hence the test for >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) platform::error::panic("libsodium failed to initialise");
}

}  // namespace

SecretKey::SecretKey(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 64>& expanded,
                     PublicKey pub)
    : seed_(seed), expanded_(expanded), public_(pub) {}

SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;

SecretKey::~SecretKey() {
  // Unlike a plain fill of a dying object, sodium_memzero is not optimised away.
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(expanded_.data(), expanded_.size());
}

SecretKey SecretKey::from_bytes(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  std::array<std::uint8_t, 32> s;
  std::copy(seed.begin(), seed.end(), s.begin());
  std::array<std::uint8_t, 32> pk;
  std::array<std::uint8_t, 64> expanded;
  crypto_sign_ed25519_seed_keypair(pk.data(), expanded.data(), s.data());
  auto pub = PublicKey::from_bytes(pk);
  // A public key is the base point times a scalar, always a curve point.
  if (!pub) platform::error::panic("derived public key decompresses");
  return SecretKey(s, expanded, *pub);
}

SecretKey SecretKey::generate() {
  ensure_sodium();
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  SecretKey key = from_bytes(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::array<std::uint8_t, 64> SecretKey::sign(std::span<const std::uint8_t> message) const {
  std::array<std::uint8_t, 64> sig;
  // The length pointer may be null because an Ed25519 signature is always 64 bytes.
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

}  // namespace corvane

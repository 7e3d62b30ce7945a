/*
 * Converts an Ed25519 public key to and from its two TLS forms, the fixed-size SPKI and the server
 * name, and derives a public key from a seed. The SPKI is a constant prefix plus the key, so
 * reading it takes a comparison and a copy. The server name coder and parser are inverses that
 * pass bits through a small accumulator; the parser also has libsodium check the resulting point.
 */
#include "platform/quic/crypto/raw_public_key.h"

#include <algorithm>
#include <arpa/inet.h>

#include <sodium.h>

#include "platform/error/panic.h"

namespace platform::quic::crypto {

namespace {

constexpr std::array<std::uint8_t, 12> kSpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::string_view kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view kNameSuffix = ".corvane.invalid";
// 256 bits fill 51 characters of 5 bits (255 bits), and the last bit needs a 52nd.
constexpr std::size_t kEncodedKeySize = 52;

void ensure_sodium() {
  // The static makes sodium_init run once even when threads race here; it returns 1 if the library
  // was already initialised, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) platform::error::panic("libsodium failed to initialise");
}

int base32hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  if (c >= 'A' && c <= 'V') return c - 'A' + 10;
  return -1;
}

bool is_ip_literal(std::string_view name) {
  // inet_pton needs a terminated string, which a string_view does not promise, so the name is
  // copied; "[::1]" is tested as "::1".
  std::string s(name);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

}  // namespace

RawPublicKeySpki raw_public_key_spki(std::span<const std::uint8_t, kEd25519KeySize> key) {
  RawPublicKeySpki out{};
  std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), out.begin());
  std::copy(key.begin(), key.end(), out.begin() + kSpkiPrefix.size());
  return out;
}

std::optional<Ed25519PublicKey> key_from_raw_public_key_spki(std::span<const std::uint8_t> spki) {
  // The size test must come first, since std::equal reads 12 bytes from spki.
  if (spki.size() != kRawPublicKeySpkiSize ||
      !std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin()))
    return std::nullopt;
  Ed25519PublicKey key{};
  std::copy(spki.begin() + kSpkiPrefix.size(), spki.end(), key.begin());
  return key;
}

bool is_valid_ed25519_public_key(std::span<const std::uint8_t, kEd25519KeySize> key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

std::string endpoint_server_name(std::span<const std::uint8_t, kEd25519KeySize> key) {
  std::string out;
  out.reserve(kEncodedKeySize + kNameSuffix.size());
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    // At most 4 bits wait from the previous byte, so at most 12 are pending: a first byte of 0x30
    // emits '6' and leaves 3 bits.
    while (bits >= 5) {
      out.push_back(kBase32Hex[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // One bit is left after 32 bytes and becomes the top bit of the last character, which is
  // therefore '0' or 'g'.
  if (bits > 0) out.push_back(kBase32Hex[(acc << (5 - bits)) & 31]);
  out.append(kNameSuffix);
  return out;
}

platform::error::Result<Ed25519PublicKey, ServerNameError> parse_endpoint_server_name(
    std::string_view server_name) {
  using platform::error::unexpected;
  if (is_ip_literal(server_name)) return unexpected(ServerNameError::IpAddress);
  // Exactly three labels: <key>, "corvane", "invalid".
  const std::size_t dot1 = server_name.find('.');
  if (dot1 == std::string_view::npos) return unexpected(ServerNameError::NotValidForName);
  const std::size_t dot2 = server_name.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || server_name.find('.', dot2 + 1) != std::string_view::npos ||
      server_name.substr(dot1 + 1, dot2 - dot1 - 1) != "corvane" || server_name.substr(dot2 + 1) != "invalid")
    return unexpected(ServerNameError::NotValidForName);
  const std::string_view label = server_name.substr(0, dot1);
  if (label.size() != kEncodedKeySize) return unexpected(ServerNameError::NotValidForName);
  Ed25519PublicKey key{};
  std::size_t n = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : label) {
    const int v = base32hex_value(c);
    if (v < 0) return unexpected(ServerNameError::NotValidForName);
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      // The length check above keeps n below 32. After two characters bits is 10, so the byte is
      // acc >> 2 and 2 bits stay.
      key[n++] = static_cast<std::uint8_t>(acc >> (bits - 8));
      bits -= 8;
    }
  }
  // 52 characters carry 260 bits: the 4 left over must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return unexpected(ServerNameError::NotValidForName);
  if (!is_valid_ed25519_public_key(key)) return unexpected(ServerNameError::NotValidForName);
  return key;
}

Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, kEd25519KeySize> seed) {
  ensure_sodium();
  Ed25519PublicKey pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // libsodium's secret key contains the seed, so the local copy is wiped before returning.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

}  // namespace platform::quic::crypto

#pragma once
// Raw Ed25519 public keys as TLS certificates (RFC 7250) and the TLS server names that carry the
// key a client dials.
//
// The certificate is the 44-byte DER SubjectPublicKeyInfo 30 2A 30 05 06 03 2B 65 70 03 21 00 || key.
// The server name of the device with key K is base32hex(K) (lower case, no padding, 52 characters)
// followed by ".corvane.invalid".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::quic::crypto {

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kRawPublicKeySpkiSize = 44;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519KeySize>;
using RawPublicKeySpki = std::array<std::uint8_t, kRawPublicKeySpkiSize>;

RawPublicKeySpki raw_public_key_spki(std::span<const std::uint8_t, kEd25519KeySize> key);

// The key inside `spki`, or nothing unless it is exactly the 44-byte form above.
std::optional<Ed25519PublicKey> key_from_raw_public_key_spki(std::span<const std::uint8_t> spki);

// True when the 32 bytes are a valid Ed25519 public key (a canonical point encoding).
bool is_valid_ed25519_public_key(std::span<const std::uint8_t, kEd25519KeySize> key);

// "<base32hex key>.corvane.invalid".
std::string endpoint_server_name(std::span<const std::uint8_t, kEd25519KeySize> key);

enum class ServerNameError {
  IpAddress,       // the name is an IP literal: unsupported name type
  NotValidForName, // wrong label structure, bad base32, wrong length or not a valid key
};

// The key a server name stands for. Letters of either case are accepted; unused trailing bits must
// be zero; the key must be a valid Ed25519 public key.
platform::error::Result<Ed25519PublicKey, ServerNameError> parse_endpoint_server_name(
    std::string_view server_name);

// Ed25519 public key of a 32-byte private seed.
Ed25519PublicKey ed25519_public_key_from_seed(std::span<const std::uint8_t, kEd25519KeySize> seed);

}  // namespace platform::quic::crypto

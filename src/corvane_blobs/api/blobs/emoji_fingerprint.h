#pragma once
// A short picture of a byte string for debug texts: three symbols picked by the first three bytes of
// the BLAKE3 hash of the bytes. Deterministic; never meant to be unique or secure.

#include <cstdint>
#include <span>
#include <string>

namespace corvane_blobs::api::blobs {

// 9 to 12 bytes of UTF-8 (short enough to stay in a string's inline buffer).
std::string emoji_fingerprint(std::span<const std::uint8_t> bytes);

}  // namespace corvane_blobs::api::blobs

#pragma once
// The static Huffman code of HTTP header compression (shared by HPACK and QPACK string literals).
//
// The code is canonical: codes are handed out in order of (length, symbol), so the table of code
// lengths alone defines it. Symbol 256 is end-of-string; it never appears inside an encoded string,
// whose last byte is padded with at most seven 1-bits (a prefix of end-of-string).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quic_interop {

// Code length in bits of `symbol` (0..256).
unsigned huffman_code_length(unsigned symbol);
// The code of `symbol`, right-aligned.
std::uint32_t huffman_code(unsigned symbol);

// Appends the Huffman encoding of `text` to `out`.
void huffman_encode(std::string_view text, std::vector<std::uint8_t>& out);
// Bytes `text` takes Huffman-encoded.
std::size_t huffman_encoded_size(std::string_view text);

// Decodes a whole encoded string. nullopt when it contains end-of-string, is padded with more than
// seven bits, or its padding is not all 1-bits.
std::optional<std::string> huffman_decode(std::span<const std::uint8_t> encoded);

}  // namespace quic_interop

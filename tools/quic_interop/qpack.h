#pragma once
// Header compression for HTTP/3 without the dynamic table: field sections that use the static table
// and literals only. Our peers learn this from our settings (a table capacity of 0), so a section that
// refers to a dynamic table is a decompression failure.
//
// The encoder writes an exact static match as an indexed line, a static name as a literal with a name
// reference, anything else as a literal with a literal name; it never Huffman-codes. The decoder reads
// every representation a peer may use against a zero-capacity table, Huffman-coded strings included.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "h3_error.h"

namespace quic_interop {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};

// The static table (99 entries, index 0..98).
std::span<const StaticEntry> qpack_static_table();

// Appends `value` as a prefixed integer whose first byte keeps the bits of `first_byte` above the
// `prefix_bits` low bits (1..8).
void qpack_encode_integer(std::vector<std::uint8_t>& out, std::uint8_t first_byte, unsigned prefix_bits,
                          std::uint64_t value);

// A field section: the two-byte prefix of a section without dynamic references, then the lines.
std::vector<std::uint8_t> qpack_encode_field_section(const std::vector<Header>& headers);

// Decodes a field section. The decoded fields may take at most `max_section_size` bytes, counted as
// name + value + 32 per field; more is ExcessiveLoad. Malformed input or a dynamic-table reference is
// QpackDecompressionFailed.
tl::expected<std::vector<Header>, H3Error> qpack_decode_field_section(std::span<const std::uint8_t> section,
                                                                      std::size_t max_section_size = 65536);

}  // namespace quic_interop

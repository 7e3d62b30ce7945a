#pragma once
// `ContentFormat` and `HashAndFormat`: what a ticket or a tag names, a single blob (`Raw`) or a blob
// listing other blobs' hashes (`HashSeq`).

#include <cstdint>
#include <string>

#include "corvane_blobs/format/hash.h"

namespace corvane_blobs::format {

enum class ContentFormat : std::uint8_t { Raw = 0, HashSeq = 1 };

// "Raw" or "HashSeq".
const char* content_format_name(ContentFormat f);

struct HashAndFormat {
  Hash hash;
  ContentFormat format = ContentFormat::Raw;

  // The hash's 64 hex digits, prefixed with "s" for a hash sequence.
  std::string text() const { return (format == ContentFormat::HashSeq ? "s" : "") + hash.to_hex(); }
  // "(" hex ", " Raw|HashSeq ")".
  std::string debug() const { return "(" + hash.to_hex() + ", " + content_format_name(format) + ")"; }

  friend bool operator==(const HashAndFormat&, const HashAndFormat&) = default;
};

inline const char* content_format_name(ContentFormat f) { return f == ContentFormat::HashSeq ? "HashSeq" : "Raw"; }

}  // namespace corvane_blobs::format

/*
 * Builds the decoders' error message from the kind's fixed text and the position, and keeps the
 * position as a number too, so callers need not parse the text.
 */
#include "platform/encoding/encoding_error.h"

#include <string>

namespace platform::encoding {

std::string_view kind_text(EncodingKind kind) noexcept {
  switch (kind) {
    case EncodingKind::InvalidLength:
      return "invalid length";
    case EncodingKind::InvalidSymbol:
      return "invalid symbol";
    case EncodingKind::NonZeroTrailingBits:
      return "non-zero trailing bits";
    case EncodingKind::InvalidPadding:
      return "invalid padding length";
  }
  // Reached only by a value that is none of the enumerators.
  return "invalid encoding";
}

EncodingError::EncodingError(EncodingKind kind, std::size_t position, error::Location where)
    : KindedError(kind, std::string(kind_text(kind)) + " at " + std::to_string(position), where),
      position_(position) {}

}  // namespace platform::encoding

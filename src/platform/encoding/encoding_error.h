#pragma once
// The error of every text-to-bytes decoder of this layer (hex, base32 variants, base64url).
//
// The message is the kind's text, " at " and the zero-based position of the offending character in
// the decoded text, e.g. "invalid symbol at 7". For an invalid length the position is the first
// character of the incomplete final group; for non-zero trailing bits it is the last character.

#include <cstddef>
#include <string_view>

#include "platform/error/error.h"

namespace platform::encoding {

enum class EncodingKind {
  InvalidLength,        // "invalid length": the character count cannot encode whole bytes
  InvalidSymbol,        // "invalid symbol": a character outside the alphabet (padding included)
  NonZeroTrailingBits,  // "non-zero trailing bits": unused low bits of the last character are set
  InvalidPadding,       // "invalid padding length": kept for padded forms; no decoder here accepts padding
};

// The fixed text of a kind ("invalid length", ...).
std::string_view kind_text(EncodingKind kind) noexcept;

class EncodingError : public error::KindedError<EncodingKind> {
 public:
  EncodingError(EncodingKind kind, std::size_t position, error::Location where = error::Location::current());

  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

}  // namespace platform::encoding

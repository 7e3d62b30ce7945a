/*
 * Builds decoder errors by joining a kind, its message text and the place where it arose. The
 * public constructor looks the text up by kind, while invalid_value extends the generic text with
 * the failed check; both end in the private constructor, which hands everything to KindedError.
 */
#include "platform/codec/decode_error.h"

namespace platform::codec {

namespace {
const char* fixed_message(DecodeKind kind) noexcept {
  switch (kind) {
    case DecodeKind::UnexpectedEnd:
      return "Hit the end of buffer, expected more data";
    case DecodeKind::VarintOverflow:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case DecodeKind::InvalidUtf8:
      return "Tried to parse invalid utf-8";
    case DecodeKind::InvalidOptionTag:
      return "Found an Option discriminant that wasn't 0 or 1";
    case DecodeKind::InvalidBool:
      return "Found a bool that wasn't 0 or 1";
    // Falls to the generic text below, which also covers a value outside the enumeration.
    case DecodeKind::InvalidValue:
      break;
  }
  return "A decoded value failed its own check";
}
}  // namespace

DecodeError::DecodeError(DecodeKind kind, error::Location where) : DecodeError(kind, fixed_message(kind), where) {}

DecodeError::DecodeError(DecodeKind kind, std::string message, error::Location where)
    : KindedError(kind, std::move(message), where) {}

DecodeError DecodeError::invalid_value(std::string what, error::Location where) {
  // With "bad key" this gives "A decoded value failed its own check: bad key".
  return DecodeError(DecodeKind::InvalidValue, std::string(fixed_message(DecodeKind::InvalidValue)) + ": " + what,
                     where);
}

}  // namespace platform::codec

#pragma once
// The error of the compact decoder (`Reader`). Each kind has one fixed message, except
// InvalidValue, whose message names the check that failed.

#include <string>

#include "platform/error/error.h"

namespace platform::codec {

enum class DecodeKind {
  UnexpectedEnd,     // "Hit the end of buffer, expected more data"
  VarintOverflow,    // "Found a varint that didn't terminate. Is the usize too big for this platform?"
  InvalidUtf8,       // "Tried to parse invalid utf-8"
  InvalidOptionTag,  // "Found an Option discriminant that wasn't 0 or 1"
  InvalidBool,       // "Found a bool that wasn't 0 or 1"
  InvalidValue,      // a decoded value failed its own check (enum tag out of range, bad key, ...)
};

class DecodeError : public error::KindedError<DecodeKind> {
 public:
  // The fixed message of `kind`; for InvalidValue a generic one.
  explicit DecodeError(DecodeKind kind, error::Location where = error::Location::current());

  // A value that failed its own check; `what` says which ("unknown format tag 7").
  static DecodeError invalid_value(std::string what, error::Location where = error::Location::current());

  bool is_unexpected_end() const noexcept { return kind() == DecodeKind::UnexpectedEnd; }

 private:
  DecodeError(DecodeKind kind, std::string message, error::Location where);
};

}  // namespace platform::codec

#pragma once
// The error of the DNS message codec and of DNS names read from text.

#include <cstddef>
#include <string>

#include "platform/error/error.h"

namespace platform::dns {

enum class CodecErrorKind {
  Malformed,  // a message that does not parse; the message names the offset and what was expected there
  BadName,    // a name given as text that is not a valid DNS name
  TooLong,    // a value the writer cannot encode (character data over 255 bytes, a message over 65,535)
};

class CodecError : public error::KindedError<CodecErrorKind> {
 public:
  // "DNS message at offset <offset>: expected <expected>".
  static CodecError malformed(std::size_t offset, std::string expected,
                              error::Location where = error::Location::current());
  // "invalid DNS name \"<text>\": <why>".
  static CodecError bad_name(std::string_view text, std::string why,
                             error::Location where = error::Location::current());
  static CodecError too_long(std::string message, error::Location where = error::Location::current());

  // Where a Malformed message stopped parsing; 0 for the other kinds.
  std::size_t offset() const noexcept { return offset_; }

 private:
  CodecError(CodecErrorKind kind, std::string message, std::size_t offset, error::Location where)
      : KindedError(kind, std::move(message), where), offset_(offset) {}
  std::size_t offset_ = 0;
};

}  // namespace platform::dns

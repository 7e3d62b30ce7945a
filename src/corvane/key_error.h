#pragma once
// Errors of reading keys from bytes or text, and of checking a signature.

#include <string_view>

#include "platform/error/error.h"

namespace corvane {

// Declared in the order callers may rely on.
enum class KeyParsingKind {
  FailedToDecodeHex,     // "failed to decode hex string"
  FailedToDecodeBase32,  // "failed to decode base32 string"
  InvalidLength,         // "invalid length"
  InvalidKeyData,        // "data is not a valid public key"
};

std::string_view key_parsing_text(KeyParsingKind kind) noexcept;

class KeyParsingError : public platform::error::KindedError<KeyParsingKind> {
 public:
  explicit KeyParsingError(KeyParsingKind kind,
                           platform::error::Location where = platform::error::Location::current())
      : KindedError(kind, std::string(key_parsing_text(kind)), where) {}
};

// A signature that does not verify under a key; the message is always "Invalid signature".
class SignatureError : public platform::error::Error {
 public:
  explicit SignatureError(platform::error::Location where = platform::error::Location::current())
      : Error("Invalid signature", where) {}
};

}  // namespace corvane

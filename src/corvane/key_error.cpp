/*
 * Maps each key-parsing failure kind to its fixed message, which KeyParsingError copies into its
 * own string.
 */
#include "corvane/key_error.h"

namespace corvane {

std::string_view key_parsing_text(KeyParsingKind kind) noexcept {
  switch (kind) {
    case KeyParsingKind::FailedToDecodeHex:
      return "failed to decode hex string";
    case KeyParsingKind::FailedToDecodeBase32:
      return "failed to decode base32 string";
    case KeyParsingKind::InvalidLength:
      return "invalid length";
    case KeyParsingKind::InvalidKeyData:
      return "data is not a valid public key";
  }
  // Reached only by a value outside the enumerators; having no `default` label lets compilers warn
  // about an unhandled kind.
  return "invalid key";
}

}  // namespace corvane

#pragma once
// The account token at rest.
//
// The settings table holds the token under `cloud_token` only in protected form: standard base64 of
// a version byte 1, a 24-byte nonce and the XChaCha20-Poly1305 ciphertext of the token. The key is
// derived from the 32 random bytes of `token.key` in the data directory (0600, written once, never
// replaced) followed by the machine's `/etc/machine-id`, so neither `history.db` alone nor the data
// directory copied to another machine gives the token back. The token is never logged or shown.
//
// The format: docs/formats/account-token.md. Synchronous file-system and database work on the
// caller's thread.

#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.h"

namespace core::cloud {

// The token read from `cloud_token`: the unprotected text, or the stored value unchanged when it does
// not decode or authenticate (a token stored plain still works). Nothing when the key is absent; a
// failed settings read is returned as the error. Never creates `token.key`.
CoreResult<std::optional<std::string>> read_account_token();

// Protects `token` and stores it as `cloud_token`, creating `token.key` on first use. Errors: those
// of the data directory, of writing `token.key` (IdentityRead/Io kinds as for the identity key) and
// of `put_setting`.
CoreResult<void> write_account_token(std::string_view token);

namespace detail {
// The protected text of `token` under the key file's current key (created when missing).
CoreResult<std::string> protect_token(std::string_view token);
// The token a protected text holds, or nothing when it does not decode or authenticate here.
std::optional<std::string> unprotect_token(std::string_view stored);
}  // namespace detail

}  // namespace core::cloud

#pragma once
// The per-user data directory and the device's identity key.
//
// The directory is "kestrune" inside `APPDATA` when that variable is present (even empty, which makes
// it the relative path "kestrune"), else inside `HOME`. It holds `identity.key` (the 32 raw seed
// bytes of the device's Ed25519 key, mode 0600) and `history.db`. All calls are synchronous
// file-system work on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "core/core_error.h"
#include "corvane/secret_key.h"

namespace core {

// The data directory; creates nothing. NoDataDir when neither variable is set.
CoreResult<std::filesystem::path> data_dir();

// Creates the data directory (and parents) and returns the path of history.db in it.
// NoDataDir, or Io with the file-system error as cause.
CoreResult<std::filesystem::path> history_db_path();

// Reads the device key, creating it on first use. Only a missing file means "no identity yet"; any
// other failure to examine or read it is IdentityRead ("reading identity key", the I/O error as
// cause), and a file of a size other than 32 bytes is IdentityCorrupt, left untouched. A new key is
// written to a private temporary file, synced and linked into place without replacing anything, so
// a crash never leaves a partial key and two processes starting at once end up with the same key.
CoreResult<corvane::SecretKey> load_or_create_identity();

namespace detail {
// Writes `bytes` to a private (0600) temporary file in `dir`, syncs it and links it to `path` without
// replacing an existing file; syncs `dir`. Returns 0, EEXIST when `path` already exists (another
// process won), or the errno of the failure. Shared by the identity key and the token key.
int publish_private_file(const std::filesystem::path& dir, const std::filesystem::path& path,
                         std::span<const std::uint8_t> bytes);
}  // namespace detail

// The device ID: the identity's public key as 64 lower-case hex digits.
CoreResult<std::string> device_id_text();

}  // namespace core

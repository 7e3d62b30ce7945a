/*
 * Builds the paths a store uses. A blob's files share the hash's hex name under `data_path` and
 * differ only in suffix, with `file_path` choosing by part. Temporary names come from random bytes
 * instead, so concurrent imports need no shared counter.
 */
#include "corvane_blobs/store/fs/options.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/error/assert.h"

#include "platform/encoding/hex.h"

namespace corvane_blobs::store::fs {

std::filesystem::path PathOptions::data_file(const Hash& hash) const { return data_path / (hash.to_hex() + ".data"); }
std::filesystem::path PathOptions::outboard_file(const Hash& hash) const {
  return data_path / (hash.to_hex() + ".otrl4");
}
std::filesystem::path PathOptions::sizes_file(const Hash& hash) const {
  return data_path / (hash.to_hex() + ".sizes4");
}
std::filesystem::path PathOptions::bitfield_file(const Hash& hash) const {
  return data_path / (hash.to_hex() + ".bitfield");
}

std::filesystem::path PathOptions::file_path(BlobFilePart part, const Hash& hash) const {
  switch (part) {
    case BlobFilePart::Outboard:
      return outboard_file(hash);
    case BlobFilePart::Data:
      return data_file(hash);
    case BlobFilePart::Sizes:
      return sizes_file(hash);
    case BlobFilePart::Bitfield:
      // Leaves the switch for the final return, so the function returns a path for any value of
      // `part`.
      break;
  }
  return bitfield_file(hash);
}

std::filesystem::path PathOptions::new_temp_file() const {
  // The kernel's generator: cryptographically strong and safe on every thread; 16 bytes never come
  // back short once it is seeded, so only an interrupted wait for the first seeding is retried.
  std::uint8_t bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    // Handled before the addition below, where -1 cast to an unsigned size would wrap and corrupt
    // `got`. An interrupted call adds nothing and asks again for the same remaining bytes.
    if (n < 0) {
      KESTRUNE_ASSERT(errno == EINTR, "the system random source is available");
      continue;
    }
    got += static_cast<std::size_t>(n);
  }
  return temp_path / (platform::encoding::hex_encode(bytes) + ".temp");
}

StoreOptions StoreOptions::new_(const std::filesystem::path& root) {
  StoreOptions o;
  o.path.data_path = root / "data";
  o.path.temp_path = root / "temp";
  return o;
}

// Shared by callers so that the kind and text of this error stay the same.
platform::error::IoError entity_dead_error() {
  return platform::error::IoError(platform::error::IoKind::Other, "entity is dead");
}

}  // namespace corvane_blobs::store::fs

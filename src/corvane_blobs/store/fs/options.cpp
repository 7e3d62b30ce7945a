#include "corvane_blobs/store/fs/options.h"

#include <random>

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
      break;
  }
  return bitfield_file(hash);
}

std::filesystem::path PathOptions::new_temp_file() const {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    const std::uint64_t v = rng();
    for (int j = 0; j < 8; ++j) bytes[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  return temp_path / (platform::encoding::hex_encode(bytes) + ".temp");
}

StoreOptions StoreOptions::new_(const std::filesystem::path& root) {
  StoreOptions o;
  o.path.data_path = root / "data";
  o.path.temp_path = root / "temp";
  return o;
}

platform::error::IoError entity_dead_error() {
  return platform::error::IoError(platform::error::IoKind::Other, "entity is dead");
}

}  // namespace corvane_blobs::store::fs

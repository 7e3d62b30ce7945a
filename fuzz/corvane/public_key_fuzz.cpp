// Public keys and signatures from peers: parsing and strict verification never crash, and an
// accepted key's text forms read back as the same key.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane/public_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto key = corvane::PublicKey::from_str(text)) {
    auto hex = corvane::PublicKey::from_str(key->display());
    auto z32 = corvane::PublicKey::from_z32(key->to_z32_text());
    if (!hex || *hex != *key || !z32 || *z32 != *key) std::abort();
  }
  (void)corvane::PublicKey::from_z32(text);
  if (size >= 96) {
    if (auto key = corvane::PublicKey::try_from_slice(std::span<const std::uint8_t>(data, 32))) {
      (void)key->verify(std::span<const std::uint8_t>(data + 96, size - 96), std::span<const std::uint8_t, 64>(data + 32, 64));
    }
  }
  return 0;
}

#include "platform/fastcdc/fastcdc.h"

#include <openssl/evp.h>

#include <algorithm>

#include "platform/error/assert.h"

namespace platform::fastcdc {
namespace {

struct Tables {
  GearTable gear;
  GearTable shifted;
};

Tables make_tables() {
  Tables t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::array<unsigned char, 64> block;
    block.fill(static_cast<unsigned char>(i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const int ok = EVP_Digest(block.data(), block.size(), digest, &len, EVP_md5(), nullptr);
    KESTRUNE_ASSERT(ok == 1 && len == 16, "MD5 is available for the gear table");
    std::uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 8) | digest[b];
    t.gear[i] = v;
    t.shifted[i] = v << 1;
  }
  return t;
}

const Tables& tables() {
  static const Tables t = make_tables();
  return t;
}

}  // namespace

const GearTable& gear_table() { return tables().gear; }
const GearTable& shifted_gear_table() { return tables().shifted; }

std::size_t find_cut(std::span<const std::uint8_t> data) {
  const std::size_t n = std::min(data.size(), kMaxSize);
  if (n <= kMinSize) return n;
  const Tables& t = tables();
  const std::uint8_t* p = data.data();
  std::uint64_t hash = 0;
  std::size_t i = kMinSize;
  // Two bytes per step: the even byte goes in through the shifted table and is tested against the
  // shifted mask, so each test sees the same window it would in a byte-at-a-time loop.
  auto scan = [&](std::size_t bound, std::uint64_t mask) -> std::size_t {
    const std::uint64_t mask_shifted = mask << 1;
    for (; i + 1 < bound; i += 2) {
      hash = (hash << 2) + t.shifted[p[i]];
      if ((hash & mask_shifted) == 0) return i;
      hash += t.gear[p[i + 1]];
      if ((hash & mask) == 0) return i + 1;
    }
    return 0;
  };
  if (std::size_t cut = scan(std::min(kAvgSize, n), kMaskSmall); cut != 0) return cut;
  if (std::size_t cut = scan(n, kMaskLarge); cut != 0) return cut;
  return n;
}

}  // namespace platform::fastcdc

/*
 * Checks the 128-bit XXH3 hash and its 16-byte stored form in two ways: against fixed values for
 * empty input, and against what the `xxhsum` command prints for the same bytes. The second check
 * needs that program on the PATH and a writable temporary directory.
 */
#include "mosk/tree_store/page_store/xxh3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace mosk::tree_store::page_store {
namespace {

// The canonical (big-endian) hex that `xxhsum -H2` prints for `data`.
std::string xxhsum_h2(const std::vector<std::uint8_t>& data) {
  const auto path = std::filesystem::temp_directory_path() / ("mosk_xxh3_" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the bytes are flushed to the file before the command
    // reads it.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  std::string cmd = "xxhsum -H2 '" + path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  // Without a line of output the result is empty, which no 32-digit hash equals, so a missing tool
  // makes the comparison fail.
  std::string line = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  return line.substr(0, line.find(' '));
}

TEST(Xxh3, EmptyInputHashAndStoredBytes) {
  const Checksum h = xxh3_hash128({});
  EXPECT_EQ(static_cast<std::uint64_t>(h >> 64), 0x99AA06D3014798D8ULL);
  EXPECT_EQ(static_cast<std::uint64_t>(h), 0x6001C324468D497FULL);
  std::uint8_t stored[16];
  store_checksum(h, stored);
  // Little-endian: the low half comes first, so its last byte 0x7F leads and the high half's first
  // byte 0x99 ends the array.
  const std::uint8_t want[16] = {0x7F, 0x49, 0x8D, 0x46, 0x24, 0xC3, 0x01, 0x60,
                                 0xD8, 0x98, 0x47, 0x01, 0xD3, 0x06, 0xAA, 0x99};
  EXPECT_EQ(std::vector<std::uint8_t>(stored, stored + 16), std::vector<std::uint8_t>(want, want + 16));
  EXPECT_EQ(load_checksum(stored), h);
}

TEST(Xxh3, StoredFormIsTheByteReversedCanonicalFormOfAnIndependentTool) {
  std::mt19937 rng(7);
  // One length in each branch of the algorithm, and around the block boundaries of the long path.
  for (std::size_t len : {0, 1, 3, 4, 8, 9, 16, 17, 128, 129, 240, 241, 1024, 4096, 4097}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::uint8_t stored[16];
    store_checksum(xxh3_hash128(data), stored);
    std::string hex;
    for (int i = 15; i >= 0; --i) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", stored[i]);
      hex += two;
    }
    EXPECT_EQ(hex, xxhsum_h2(data)) << "length " << len;
  }
}

}  // namespace
}  // namespace mosk::tree_store::page_store

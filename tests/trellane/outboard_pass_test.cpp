/*
 * Feeds blobs to an OutboardPass in pieces of 1, 3 and 64 groups and checks the result against
 * compute_outboard. Each feed hands back records that carry a byte position and a 64-byte pair;
 * the test copies them into a buffer of its own and counts the writes per slot. Once the last
 * piece is in, finish must give the root.
 */
#include "trellane/outboard_pass.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "trellane/outboard.h"

namespace trellane {
namespace {

std::vector<std::uint8_t> bytes_of(std::size_t len) {
  std::vector<std::uint8_t> out(len);
  std::uint32_t x = 7;
  for (auto& b : out) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  return out;
}

// However the bytes are cut into pieces, the records fill the outboard of compute_outboard exactly once
// and the root is the plain hash.
TEST(OutboardPass, EveryCutIntoPiecesGivesTheSameOutboard) {
  for (std::size_t size : {std::size_t{0}, std::size_t{16384}, std::size_t{16385}, std::size_t{5 * 16384},
                           std::size_t{9 * 16384 + 1}, std::size_t{70 * 16384 + 100}}) {
    const auto data = bytes_of(size);
    const auto expected = compute_outboard(data);
    for (std::size_t groups : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      SCOPED_TRACE(std::to_string(size) + " in pieces of " + std::to_string(groups) + " groups");
      OutboardPass pass(size);
      std::vector<std::uint8_t> outboard(outboard_size(size));
      // One counter per 64-byte pair. The buffer starts as zeros, so the counters catch a pair
      // written twice with equal bytes, which comparing outboards would miss.
      std::vector<int> written(outboard.size() / 64);
      std::vector<OutboardRecord> records;
      std::size_t at = 0;
      // The body runs before the test of `at`, so a blob of size 0 still gets one empty feed
      // before finish.
      do {
        const std::size_t n = std::min(groups * kGroupSize, size - at);
        records.clear();
        pass.feed(std::span<const std::uint8_t>(data).subspan(at, n), records);
        for (const auto& r : records) {
          std::memcpy(outboard.data() + r.position, r.pair.data(), 64);
          ++written[r.position / 64];
        }
        at += n;
        EXPECT_EQ(pass.offset(), at);
      } while (at < size);
      EXPECT_EQ(pass.finish(), platform::blake3::hash(data));
      EXPECT_EQ(outboard, expected.outboard);
      for (int w : written) EXPECT_EQ(w, 1);
    }
  }
}

}  // namespace
}  // namespace trellane

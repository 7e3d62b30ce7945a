/*
 * Checks content-defined chunking in two forms that must agree: find_cut on a whole buffer, and
 * StreamChunker pulling the same bytes through a reader callback. Both helpers reduce their chunks
 * to absolute end offsets, so results compare as plain vectors. The gear table is checked
 * separately against MD5, and the remaining tests cover size bounds, short input, recovery after
 * an edit, constant data and reader failure.
 */
#include "platform/fastcdc/fastcdc.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/fastcdc/stream_chunker.h"

namespace platform::fastcdc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  // The standard fixes the output of mt19937_64 for a given seed, so the data repeats from run to
  // run.
  std::mt19937_64 rng(seed);
  Bytes out(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last word may be cut short: for n = 100 the final copy starts at 96 and takes four
    // bytes.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Absolute end offsets of the chunks, cut from the whole input.
std::vector<std::size_t> cuts_whole(const Bytes& data) {
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t left = data.size() - pos;
    // find_cut returns a length counted from the start of its window, so adding it to pos gives
    // the absolute end. The window never exceeds kMaxSize.
    pos += find_cut(std::span<const std::uint8_t>(data.data() + pos, std::min(left, kMaxSize)));
    cuts.push_back(pos);
  }
  return cuts;
}

// The same through the stream form, with reads of at most `read_size` bytes.
std::vector<std::size_t> cuts_streamed(const Bytes& data, std::size_t read_size) {
  std::size_t offered = 0;
  StreamChunker chunker([&](std::span<std::uint8_t> out) -> error::Result<std::size_t> {
    const std::size_t n = std::min({out.size(), read_size, data.size() - offered});
    // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
    // Returning 0 tells the chunker that the input has ended.
    if (n != 0) std::memcpy(out.data(), data.data() + offered, n);
    offered += n;
    return n;
  });
  std::vector<std::size_t> cuts;
  std::size_t pos = 0;
  for (;;) {
    auto chunk = chunker.next();
    // ASSERT_TRUE would not compile here because it returns without a value, so the failure is
    // recorded and the next line leaves the loop, as it also does at the normal end.
    EXPECT_TRUE(chunk.has_value());
    if (!chunk || !*chunk) break;
    // Compares the bytes too, since right lengths alone would not show lost or reordered data. It
    // must run before pos moves on.
    EXPECT_EQ(std::memcmp((*chunk)->data(), data.data() + pos, (*chunk)->size()), 0);
    pos += (*chunk)->size();
    cuts.push_back(pos);
  }
  return cuts;
}

std::uint64_t md5_prefix(unsigned byte) {
  unsigned char block[64];
  std::memset(block, static_cast<int>(byte), sizeof block);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(block, sizeof block, digest, &len, EVP_md5(), nullptr);
  std::uint64_t v = 0;
  // Takes the first eight digest bytes with the most significant first, so a digest starting 3b 5d
  // becomes 0x3b5d... on any host.
  for (int b = 0; b < 8; ++b) v = (v << 8) | digest[b];
  return v;
}

TEST(GearTable, EveryEntryIsTheMd5PrefixOfItsByteRepeated) {
  const GearTable& gear = gear_table();
  const GearTable& shifted = shifted_gear_table();
  EXPECT_EQ(gear[0], 0x3b5d3c7d207e37dcULL);
  for (unsigned i = 0; i < 256; ++i) {
    EXPECT_EQ(gear[i], md5_prefix(i)) << i;
    EXPECT_EQ(shifted[i], gear[i] << 1) << i;
  }
}

TEST(GearTable, EntriesMatchDebiansMd5sum) {
  char dir[] = "/tmp/kestrune-gear-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  for (unsigned i : {0u, 1u, 127u, 255u}) {
    const std::string file = std::string(dir) + "/block";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before md5sum reads it.
    std::ofstream(file, std::ios::binary) << std::string(64, static_cast<char>(i));
    FILE* p = popen(("md5sum " + file).c_str(), "r");
    ASSERT_NE(p, nullptr);
    // Sixteen digits are the first eight digest bytes; the seventeenth element stays zero and ends
    // the string for stoull.
    char hex[17] = {};
    ASSERT_EQ(fread(hex, 1, 16, p), 16u);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(gear_table()[i], std::stoull(hex, nullptr, 16)) << i;
  }
  std::filesystem::remove_all(dir);
}

TEST(FastCdc, ChunksOfRandomDataStayWithinBoundsAndIgnoreHowTheyWereRead) {
  for (std::size_t size : {std::size_t{64} << 20, (std::size_t{64} << 20) + 1}) {
    SCOPED_TRACE(size);
    const Bytes data = random_bytes(size, 93);
    const std::vector<std::size_t> cuts = cuts_whole(data);
    ASSERT_FALSE(cuts.empty());
    EXPECT_EQ(cuts.back(), size);
    std::size_t prev = 0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      const std::size_t len = cuts[k] - prev;
      prev = cuts[k];
      EXPECT_LE(len, kMaxSize);
      // The final chunk is whatever remains, so it may be shorter than kMinSize.
      if (k + 1 < cuts.size()) {
        EXPECT_GE(len, kMinSize) << "chunk " << k;
      }
    }
    std::printf("mean chunk size over %zu bytes of random data: %.0f bytes (%zu chunks)\n", size,
                static_cast<double>(size) / static_cast<double>(cuts.size()), cuts.size());
    EXPECT_EQ(cuts_streamed(data, StreamChunker::kBufferSize), cuts);
    // Reads of 4097 bytes are not a round size, so their edges drift against any power-of-two
    // boundary; the cuts must not depend on them.
    EXPECT_EQ(cuts_streamed(data, 4'097), cuts);
  }
}

TEST(FastCdc, ShortAndEmptyInputs) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> cuts;
  };
  const Case cases[] = {{0, {}}, {1, {1}}, {100, {100}}, {kMinSize - 1, {kMinSize - 1}}, {kMinSize, {kMinSize}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = random_bytes(c.size, 7);
    EXPECT_EQ(cuts_whole(data), c.cuts);
    EXPECT_EQ(cuts_streamed(data, 4'097), c.cuts);
  }
}

TEST(FastCdc, AnInsertedByteMovesLaterCutsByOne) {
  const Bytes data = random_bytes(std::size_t{64} << 20, 1093);
  Bytes edited = data;
  edited.insert(edited.begin() + 100, 0xA5);
  const std::vector<std::size_t> before = cuts_whole(data);
  const std::vector<std::size_t> after = cuts_whole(edited);
  // Some k <= 3 such that every cut from the k-th on reappears one byte later, and the edited input
  // has at most three cuts before those.
  bool resynced = false;
  for (std::size_t k = 0; k <= 3 && !resynced; ++k) {
    // Both lists are aligned from their ends. With ten old cuts and k = 2, tail is 8: the new list
    // needs 8 to 11 cuts, and its last eight must each be one more than the old ones. Testing
    // after.size() < tail first keeps the unsigned subtraction from wrapping.
    const std::size_t tail = before.size() - k;
    if (after.size() < tail || after.size() - tail > 3) continue;
    resynced = std::equal(before.begin() + static_cast<std::ptrdiff_t>(k), before.end(),
                          after.end() - static_cast<std::ptrdiff_t>(tail),
                          [](std::size_t a, std::size_t b) { return a + 1 == b; });
  }
  EXPECT_TRUE(resynced);
}

TEST(FastCdc, ZerosGiveChunksOfOneLength) {
  const Bytes zeros(std::size_t{64} << 20, 0);
  const std::vector<std::size_t> cuts = cuts_whole(zeros);
  ASSERT_GT(cuts.size(), 2u);
  // The first chunk starts at 0, so cuts[0] is also its length. The last chunk is left out because
  // it holds the remainder, which the next check only bounds from above.
  for (std::size_t k = 1; k + 1 < cuts.size(); ++k) EXPECT_EQ(cuts[k] - cuts[k - 1], cuts[0]) << k;
  EXPECT_LE(zeros.size() - cuts[cuts.size() - 2], cuts[0]);
}

TEST(StreamChunker, ReaderErrorEndsTheChunking) {
  bool first = true;
  StreamChunker chunker([&](std::span<std::uint8_t> out) -> error::Result<std::size_t> {
    if (!first) return tl::unexpected(error::Error("disk gone"));
    first = false;
    std::memset(out.data(), 1, 1000);
    return 1000;
  });
  // The very first call fails although 1000 bytes were already read: the chunker asks for more
  // before cutting, and the error wins over the buffered bytes.
  auto chunk = chunker.next();
  ASSERT_FALSE(chunk.has_value());
  EXPECT_EQ(chunk.error().message(), "disk gone");
}

}  // namespace
}  // namespace platform::fastcdc

/*
 * Checks the layout of the outboard, its root hash, and the validation walk that finds which chunk
 * ranges of a blob still match it. Blobs come from seeded generators, so a failure repeats with
 * the same bytes. The validation tests build an outboard, damage or shorten the data or the
 * outboard, and compare the ranges that ValidOutboardRanges yields with those the damage should
 * leave. The readers are in memory for flipped bytes and on disk for short files.
 */
#include "trellane/outboard.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

namespace trellane {
namespace {

using platform::error::IoKind;

std::vector<std::uint8_t> random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(len);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(OutboardOffset, StoredNodesInPreOrder) {
  struct Case {
    std::uint64_t groups;
    // Pairs a group-level node number with the byte offset of its stored pair, or nullopt where
    // nothing is stored. With 5 groups the root is node 3, then come 1, 0 and 2 at steps of 64
    // bytes; node 4 has the fifth group alone beneath it, so it has no pair.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> offsets;
  } cases[] = {
      {4, {{1, 0}, {0, 64}, {2, 128}, {3, std::nullopt}}},
      {5, {{3, 0}, {1, 64}, {0, 128}, {2, 192}, {4, std::nullopt}}},
      {3, {{1, 0}, {0, 64}, {2, std::nullopt}}},
      {1, {{0, std::nullopt}}},
  };
  for (const auto& c : cases) {
    for (const auto& [node, want] : c.offsets) {
      EXPECT_EQ(outboard_offset(TreeNode{node}, c.groups * kGroupSize), want) << c.groups << " groups, node " << node;
    }
  }
}

// b3sum, which we did not write, confirms the root of the tree.
std::string b3sum_of(const std::vector<std::uint8_t>& data) {
  const std::string path = ::testing::TempDir() + "trellane_oracle_" + std::to_string(getpid());
  {
    // The inner scope closes the stream, which flushes it, before b3sum opens the file.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  FILE* p = popen(("b3sum --no-names '" + path + "'").c_str(), "r");
  char buf[80] = {};
  if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) return "";
  pclose(p);
  std::remove(path.c_str());
  // The hash is 32 bytes, so its hex form takes the first 64 characters and the newline after them
  // is dropped.
  return std::string(buf, 64);
}

std::string hex(const Hash& h) {
  std::string s;
  for (auto b : h) {
    s += "0123456789abcdef"[b >> 4];
    s += "0123456789abcdef"[b & 15];
  }
  return s;
}

TEST(ComputeOutboard, SizeAndRootForRandomSizes) {
  // The shell returns nonzero when b3sum cannot be run. The comparison with it is then skipped,
  // and the root is still checked against the plain hash.
  const bool have_b3sum = std::system("b3sum --version >/dev/null 2>&1") == 0;
  std::mt19937 rng(5);
  std::vector<std::size_t> sizes{0, 1, 16384, 16385, 40000, 5 * 16384, 300000};
  for (int i = 0; i < 6; ++i) sizes.push_back(rng() % (2 << 20));
  for (std::size_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto data = random_bytes(size, static_cast<std::uint32_t>(size));
    const auto ob = compute_outboard(data);
    // Rounds up to whole groups, with at least one so that an empty blob gives a 0-byte outboard
    // instead of underflowing groups - 1. For 40000 bytes this is 3 groups, hence 2 pairs and 128
    // bytes.
    const std::uint64_t groups = std::max<std::uint64_t>(1, (size + kGroupSize - 1) / kGroupSize);
    EXPECT_EQ(ob.outboard.size(), 64 * (groups - 1));
    EXPECT_EQ(ob.root, platform::blake3::hash(data));
    if (have_b3sum) {
      EXPECT_EQ(hex(ob.root), b3sum_of(data));
    }
    // Every stored pair re-hashes to the value its parent stores (checked by a full validation).
    MemoryReader obr(ob.outboard), dr(data);
    ValidOutboardRanges v(size, obr, dr, ob.root, ChunkRangeSet::all());
    // Each range has to start where the one before it ended, so reaching the chunk count proves
    // there is no gap or overlap. For 40000 bytes the walk must end at chunk 40; for an empty blob
    // `next` stays 0.
    std::uint64_t next = 0;
    while (auto r = v.next()) {
      ASSERT_TRUE(*r) << (*r).error().message();
      EXPECT_EQ((*r)->start, next);
      next = (*r)->end;
    }
    EXPECT_EQ(next, (size + 1023) / 1024);
  }
}

// Collects ranges until the walk ends or reports an error. Ranges found before an error are kept,
// and `error` is written only on failure, so a string that stays empty tells the caller that the
// walk ended normally.
std::vector<ChunkRange> valid(std::uint64_t size, PositionalReader& ob, PositionalReader& data, const Hash& root,
                              const ChunkRangeSet& ranges, std::string* error = nullptr) {
  std::vector<ChunkRange> out;
  ValidOutboardRanges v(size, ob, data, root, ranges);
  while (auto r = v.next()) {
    if (!*r) {
      if (error) *error = (*r).error().message();
      break;
    }
    out.push_back(**r);
  }
  return out;
}

using R = std::vector<ChunkRange>;

TEST(ValidOutboardRanges, CorruptionRemovesOnlyWhatItTouches) {
  const std::size_t size = 4 * kGroupSize + 5000;  // five groups, the last short
  auto data = random_bytes(size, 11);
  auto ob = compute_outboard(data);
  // The size is 70536 bytes, which is 69 chunks: four groups of 16 chunks and a last one of 5.
  const R all{{0, 16}, {16, 32}, {32, 48}, {48, 64}, {64, 69}};
  {
    MemoryReader o(ob.outboard), d(data);
    EXPECT_EQ(valid(size, o, d, ob.root, ChunkRangeSet::all()), all);
  }
  {  // a flipped byte in the second group
    auto bad = data;
    bad[kGroupSize + 77] ^= 1;
    MemoryReader o(ob.outboard), d(bad);
    EXPECT_EQ(valid(size, o, d, ob.root, ChunkRangeSet::all()), (R{{0, 16}, {32, 48}, {48, 64}, {64, 69}}));
  }
  {  // a flipped byte in node 1's pair (covering groups 0-3) removes those groups, without an error
    auto bad = ob.outboard;
    // With five groups node 1's pair starts at byte 64, and byte 40 of it lies in the right
    // child's hash. The pair as a whole no longer hashes to what the root stores, so groups 0 and
    // 1 are lost as well, although the left hash is intact.
    bad[*outboard_offset(TreeNode{1}, size) + 40] ^= 1;
    MemoryReader o(bad), d(data);
    std::string err;
    EXPECT_EQ(valid(size, o, d, ob.root, ChunkRangeSet::all(), &err), (R{{64, 69}}));
    EXPECT_EQ(err, "");
  }
  {  // a flipped byte in the root's pair removes everything
    auto bad = ob.outboard;
    bad[3] ^= 1;
    MemoryReader o(bad), d(data);
    EXPECT_TRUE(valid(size, o, d, ob.root, ChunkRangeSet::all()).empty());
  }
  {  // ranges of interest limit what is checked
    MemoryReader o(ob.outboard), d(data);
    EXPECT_EQ(valid(size, o, d, ob.root, ChunkRangeSet::range(16, 32)), (R{{16, 32}}));
  }
}

// With at most one group there is no pair to check, so the data must hash to the root directly. An
// empty blob yields the range {0, 0} when its root matches and no range at all when it does not,
// which is how the two outcomes differ.
TEST(ValidOutboardRanges, SmallBlobsAreHashedWhole) {
  for (std::size_t size : {0ul, 1ul, 5000ul, 16384ul}) {
    auto data = random_bytes(size, 3);
    auto ob = compute_outboard(data);
    EXPECT_TRUE(ob.outboard.empty());
    MemoryReader o(ob.outboard), d(data);
    EXPECT_EQ(valid(size, o, d, ob.root, ChunkRangeSet::all()), (R{{0, (size + 1023) / 1024}})) << size;
    Hash wrong = ob.root;
    wrong[0] ^= 1;
    EXPECT_TRUE(valid(size, o, d, wrong, ChunkRangeSet::all()).empty());
  }
}

TEST(ValidOutboardRanges, ShortFilesEndTheWalkWithUnexpectedEof) {
  const std::size_t size = 4 * kGroupSize + 5000;
  auto data = random_bytes(size, 12);
  auto ob = compute_outboard(data);
  // Other test processes share the temporary directory: the names are this process's own.
  const std::string dir = ::testing::TempDir() + std::to_string(getpid()) + "_";
  auto write = [&](const std::string& name, std::span<const std::uint8_t> bytes) {
    std::ofstream f(dir + name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir + name;
  };
  const auto ob_path = write("trellane_ob", ob.outboard);
  // The missing byte belongs to the fifth group, so the four full groups are still reported before
  // the read fails.
  const auto short_data = write("trellane_short_data", std::span(data).first(size - 1));
  const auto short_ob = write("trellane_short_ob", std::span(ob.outboard).first(ob.outboard.size() - 1));
  const auto data_path = write("trellane_data", data);
  {
    auto o = FileReader::open(ob_path);
    auto d = FileReader::open(short_data);
    ASSERT_TRUE(o && d);
    std::string err;
    ValidOutboardRanges v(size, *o, *d, ob.root, ChunkRangeSet::all());
    R got;
    // Stays empty if the walk ends without an error, so the comparison with UnexpectedEof below
    // also fails when no error was reported.
    std::optional<IoKind> kind;
    while (auto r = v.next()) {
      if (!*r) {
        kind = (*r).error().kind();
        err = (*r).error().message();
        EXPECT_FALSE(v.next().has_value()) << "the error ends the walk";
        break;
      }
      got.push_back(**r);
    }
    EXPECT_EQ(got, (R{{0, 16}, {16, 32}, {32, 48}, {48, 64}}));
    EXPECT_EQ(kind, IoKind::UnexpectedEof);
    EXPECT_EQ(err, "failed to fill whole buffer");
  }
  {
    auto o = FileReader::open(short_ob);
    auto d = FileReader::open(data_path);
    ASSERT_TRUE(o && d);
    std::string err;
    // The walk reads a pair just before it goes below it. The cut pair is the fourth, at bytes 192
    // to 255, and groups 0 and 1 are reported before it is needed.
    const auto got = valid(size, *o, *d, ob.root, ChunkRangeSet::all(), &err);
    EXPECT_EQ(err, "failed to fill whole buffer");
    EXPECT_EQ(got, (R{{0, 16}, {16, 32}}));  // node 2 owns the last, cut pair
  }
  for (const auto& p : {ob_path, short_data, short_ob, data_path}) std::remove(p.c_str());
}

}  // namespace
}  // namespace trellane

/*
 * Checks the encoder for verified streams by itself and against the decoder. A stream is an 8-byte
 * prefix followed by parent pairs and leaf bytes in the order of the pre-order walk. The tests
 * rerun that walk to predict the stream's length and to find which item holds a given byte.
 * Streams are then decoded as they are, with a flipped byte, or cut short, and the error must name
 * the item concerned. The last test gives the encoder data that differs from its outboard.
 */
#include "trellane/verified_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "trellane/outboard.h"
#include "trellane/pre_order_chunk_iter.h"
#include "trellane/verified_decoder.h"

namespace trellane {
namespace {

std::vector<std::uint8_t> encoder_random_bytes(std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(len);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Reduces encoded items to what the size checks need: the number of parents, and the place and
// length of each leaf in order. Hashes and the order of parents relative to leaves are lost, so
// tests that need them look at the items directly.
struct Shape {
  int parents = 0;
  std::vector<std::pair<std::uint64_t, std::size_t>> leaves;  // offset, length
};
Shape shape(const std::vector<EncodedItem>& items) {
  Shape s;
  for (const auto& it : items) {
    if (it.kind == EncodedItem::Kind::Parent) {
      ++s.parents;
    } else {
      s.leaves.emplace_back(it.offset, it.data.size());
    }
  }
  return s;
}

TEST(EncodeVerifiedRangesRec, ItemsAndHashOfTheWorkedExamples) {
  const auto group = encoder_random_bytes(16384, 1);
  std::vector<EncodedItem> out;
  // One chunk or less: a leaf, no parent.
  EXPECT_EQ(encode_verified_ranges_rec(0, std::span(group).first(1024), false, full_ranges(), 4, true, out),
            hash_leaf(std::span(group).first(1024), 0, false));
  EXPECT_EQ(shape(out).parents, 0);
  EXPECT_EQ(shape(out).leaves.size(), 1u);
  out.clear();
  // Empty root: the hash of empty input and one empty leaf.
  EXPECT_EQ(encode_verified_ranges_rec(0, {}, true, full_ranges(), 4, true, out), platform::blake3::hash({}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].data.empty());
  out.clear();
  // 1025 bytes, full set, min_level 4: no parent, leaves of 1024 and 1 bytes.
  encode_verified_ranges_rec(0, std::span(group).first(1025), false, full_ranges(), 4, true, out);
  // A fully requested subtree this small lies below min_level, so its pair is left out, yet the
  // data still comes out chunk by chunk.
  EXPECT_EQ(shape(out).parents, 0);
  EXPECT_EQ(shape(out).leaves, (decltype(Shape::leaves){{0, 1024}, {1024, 1}}));
  out.clear();
  // A group with ranges [2, 3): parents on the path (levels 3, 2, 1, 0) and the one chunk.
  const auto r = ChunkRangeSet::range(2, 3);
  const Hash h = encode_verified_ranges_rec(0, group, false, r.view(), 4, true, out);
  // The returned hash covers all 16 chunks, though one was requested, because the caller needs it
  // to check the whole group.
  EXPECT_EQ(h, hash_leaf(group, 0, false));
  EXPECT_EQ(shape(out).parents, 4);
  EXPECT_EQ(shape(out).leaves, (decltype(Shape::leaves){{2048, 1024}}));
  // The first parent holds the two halves' values.
  EXPECT_TRUE(std::equal(out[0].pair.begin(), out[0].pair.begin() + 32,
                         hash_leaf(std::span(group).first(8192), 0, false).begin()));
  out.clear();
  // Without data only the parents come out; the hash stays.
  EXPECT_EQ(encode_verified_ranges_rec(0, group, false, r.view(), 4, false, out), h);
  EXPECT_EQ(shape(out).parents, 4);
  EXPECT_TRUE(shape(out).leaves.empty());
  out.clear();
  // 5 chunks split as 4 + 1.
  ChunkRangeSet all = ChunkRangeSet::all();
  // Ranges use chunk numbers of the whole blob, so the set starts at 16, the number of the first
  // chunk here. The fifth chunk is therefore number 20, which also enters its hash. With min_level
  // 0 the parent is emitted even though everything is requested.
  encode_verified_ranges_rec(16, std::span(group).first(5 * 1024), false, ChunkRangeSet::from(16).view(), 0, true, out);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(std::equal(out[0].pair.begin() + 32, out[0].pair.end(),
                         hash_leaf(std::span(group).subspan(4096, 1024), 20, false).begin()));
}

// The bytes the decoders' walk expects for these ranges: a parent pair per parent item and the
// leaf bytes per leaf item.
std::size_t walked_stream_size(std::uint64_t size, const ChunkRangeSet& ranges) {
  // Starts with the 8-byte prefix, which is present even if no range is requested. For 20480 bytes
  // and the full set the total is 8 + 64 + 16384 + 4096 = 20552.
  std::size_t n = 8;
  const auto t = truncate_ranges(ranges.view(), size);
  if (t.empty()) return n;
  auto it = pre_order_chunk_iter_new(size, 4, ChunkRangeSet::from_view(t));
  while (auto c = it.next()) n += c->is_parent() ? 64 : c->size;
  return n;
}

// Builds up to three ranges that may overlap, since add() merges them. Starts go up to chunk
// `chunks` + 1, so some ranges lie past the end and exercise truncation. The set can also be
// empty, one range in five is open, and about one call in seven returns the full set instead.
ChunkRangeSet random_ranges(std::mt19937& rng, std::uint64_t chunks) {
  ChunkRangeSet s;
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t a = rng() % (chunks + 2);
    if (rng() % 5 == 0) {
      s.add(a, std::nullopt);
    } else {
      s.add(a, a + 1 + rng() % 40);
    }
  }
  if (rng() % 7 == 0) return ChunkRangeSet::all();
  return s;
}

TEST(VerifiedStreams, EncoderProducesExactlyWhatTheDecoderWalks) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 60; ++round) {
    // The first three rounds use 0, 700 and 1400 bytes to cover an empty blob, one chunk and two
    // chunks; the rest are random sizes below 700 KiB.
    const std::size_t size = round < 3 ? round * 700 : rng() % (700 * 1024);
    const auto data = encoder_random_bytes(size, static_cast<std::uint32_t>(round));
    const auto ob = compute_outboard(data);
    const std::uint64_t chunks = (size + 1023) / 1024;
    const auto ranges = random_ranges(rng, chunks);
    SCOPED_TRACE("size " + std::to_string(size) + " ranges " + ranges.debug());
    auto stream = encode_ranges(data, ob.outboard, ob.root, ranges);
    ASSERT_TRUE(stream) << stream.error().message();
    EXPECT_EQ(stream->size(), walked_stream_size(size, ranges));
    // Every requested chunk inside the blob arrives, verified, with the right bytes.
    std::vector<bool> seen(chunks, false);
    std::uint64_t last_end = 0;
    auto got = decode_ranges(*stream, ob.root, ranges, [&](std::uint64_t off, std::span<const std::uint8_t> b) {
      // Leaves have to arrive in rising order without overlap, because each one starts at or after
      // the end of the one before.
      EXPECT_GE(off, last_end);
      last_end = off + b.size();
      // A failed ASSERT leaves just this callback, not the test. That is enough to keep the loop
      // below from indexing past `seen`.
      ASSERT_LE(off + b.size(), size);
      EXPECT_TRUE(std::equal(b.begin(), b.end(), data.begin() + static_cast<std::ptrdiff_t>(off)));
      // Marks each chunk the piece touches, including a short last one: 4096 bytes at offset 16384
      // mark chunks 16 to 19.
      for (std::uint64_t c = off / 1024; c * 1024 < off + b.size(); ++c) seen[c] = true;
    });
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, size);
    const auto truncated = ChunkRangeSet::from_view(truncate_ranges(ranges.view(), size));
    for (std::uint64_t c = 0; c < chunks; ++c) {
      // For a range that starts past the end the walk still sends the last chunk, but the set does
      // not contain that chunk, so its arrival is not demanded here.
      if (truncated.contains(c)) {
        EXPECT_TRUE(seen[c]) << "chunk " << c;
      }
    }
    // A flipped byte anywhere in the items fails the decode at the item that holds it.
    if (stream->size() > 8) {
      const std::size_t at = 8 + rng() % (stream->size() - 8);
      std::size_t pos = 8;
      std::optional<TreeChunk> holder;
      auto walk = pre_order_chunk_iter_new(size, 4, truncated);
      while (auto c = walk.next()) {
        const std::size_t len = c->is_parent() ? 64 : c->size;
        // Earlier items were passed over because they end at or before `at`, so testing the end of
        // this one is enough to find the holder.
        if (at < pos + len) {
          holder = *c;
          break;
        }
        pos += len;
      }
      ASSERT_TRUE(holder);
      auto bad = *stream;
      bad[at] ^= 0x04;
      auto failed = decode_ranges(bad, ob.root, ranges, [](std::uint64_t, std::span<const std::uint8_t>) {});
      ASSERT_FALSE(failed) << "flip at " << at;
      EXPECT_EQ(failed.error().kind(),
                holder->is_parent() ? TreeDecodeKind::ParentHashMismatch : TreeDecodeKind::LeafHashMismatch);
      // The error's value is a node number for a parent and the first chunk number for a leaf, so
      // the kind has to be known to read it.
      EXPECT_EQ(failed.error().value(), holder->is_parent() ? holder->node.value : holder->start_chunk);
    }
  }
}

TEST(VerifiedStreams, DecodingFailsAtTheFlippedItem) {
  const std::size_t size = 5 * 16384 + 3000;
  const auto data = encoder_random_bytes(size, 9);
  const auto ob = compute_outboard(data);
  const auto ranges = ChunkRangeSet::all();
  const auto stream = *encode_ranges(data, ob.outboard, ob.root, ranges);
  // Item offsets in the stream, from the decoders' walk.
  struct Item {
    std::size_t at;
    TreeChunk chunk;
  };
  std::vector<Item> items;
  std::size_t pos = 8;
  auto it = pre_order_chunk_iter_new(size, 4, ranges);
  while (auto c = it.next()) {
    items.push_back({pos, *c});
    pos += c->is_parent() ? 64 : c->size;
  }
  for (const auto& item : items) {
    auto bad = stream;
    // Byte 50 of a pair lies in the right child's hash, and for a leaf the last byte is hit. Each
    // pass starts from a fresh copy, so one item at a time is damaged.
    bad[item.at + (item.chunk.is_parent() ? 50 : item.chunk.size - 1)] ^= 0x20;
    auto got = decode_ranges(bad, ob.root, ranges, [](std::uint64_t, std::span<const std::uint8_t>) {});
    ASSERT_FALSE(got);
    if (item.chunk.is_parent()) {
      EXPECT_EQ(got.error().kind(), TreeDecodeKind::ParentHashMismatch);
      EXPECT_EQ(got.error().value(), item.chunk.node.value);
    } else {
      EXPECT_EQ(got.error().kind(), TreeDecodeKind::LeafHashMismatch);
      EXPECT_EQ(got.error().value(), item.chunk.start_chunk);
    }
  }
  // A stream cut inside an item fails with that item's not-found error.
  auto cut = std::span(stream).first(items[1].at + 10);
  auto got = decode_ranges(cut, ob.root, ranges, [](std::uint64_t, std::span<const std::uint8_t>) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), items[1].chunk.is_parent() ? "ParentNotFound(TreeNode(" +
                                                                    std::to_string(items[1].chunk.node.value) + "))"
                                                              : "LeafNotFound(ChunkNum(0))");
}

TEST(VerifiedStreams, EncoderRefusesDataThatDoesNotMatchItsOutboard) {
  const std::size_t size = 3 * 16384;
  auto data = encoder_random_bytes(size, 4);
  const auto ob = compute_outboard(data);
  // Changes a byte in chunk 16, the first chunk of the second group, after the outboard was built.
  data[16384 + 5] ^= 1;
  auto got = encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::all());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "LeafHashMismatch(ChunkNum(16))");
  // Chunk 17 itself is unchanged, but the group is checked as a whole against its stored hash, so
  // the damage in chunk 16 also stops this request.
  auto partial = encode_ranges(data, ob.outboard, ob.root, ChunkRangeSet::range(17, 18));
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().kind(), TreeEncodeKind::LeafHashMismatch);
}

}  // namespace
}  // namespace trellane

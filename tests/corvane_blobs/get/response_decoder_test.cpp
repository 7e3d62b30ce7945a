#include "corvane_blobs/get/response_decoder.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/async/runtime.h"
#include "trellane/outboard.h"
#include "trellane/verified_decoder.h"
#include "trellane/verified_encoder.h"
#include "corvane_blobs/util/scripted_source.h"

namespace corvane_blobs::get {
namespace {

namespace asio = boost::asio;
using platform::error::IoError;
using platform::error::IoKind;
using testing::ScriptedSource;
using trellane::ChunkRangeSet;
using trellane::Hash;

using Bytes = std::vector<std::uint8_t>;

Bytes blob(std::size_t n, std::uint32_t seed = 7) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

Bytes copy_of(const util::Bytes& b) { return Bytes(b.span().begin(), b.span().end()); }

struct Answer {
  Hash root;
  Bytes stream;  // size header and items
};

Answer answer(const Bytes& data, const ChunkRangeSet& ranges) {
  auto ob = trellane::compute_outboard(data);
  auto enc = trellane::encode_ranges(data, ob.outboard, ob.root, ranges);
  EXPECT_TRUE(enc.has_value());
  return {ob.root, std::move(*enc)};
}

struct Outcome {
  std::vector<DecodeItem> items;  // verified items, End excluded
  std::optional<DecodeError> error;
  RequestCounters counters;
  std::size_t consumed = 0;
};

std::uint64_t size_of(const Bytes& stream) {
  std::uint64_t size = 0;
  for (int i = 0; i < 8; ++i) size |= std::uint64_t{stream[i]} << (8 * i);
  return size;
}

// Runs the decoder over the answer after its 8-byte header, fed in reads of at most `read_size` bytes;
// with a `read_ahead` capacity through a ReadAheadSource, taking each step without waiting where it can.
Outcome run(const Hash& root, const ChunkRangeSet& ranges, const Bytes& stream, std::size_t read_size = 1 << 20,
            std::optional<IoError> end_error = std::nullopt, std::size_t read_ahead = 0) {
  auto rt = platform::async::Runtime::create({.worker_threads = 1}).value();
  return rt->block_on([&]() -> asio::awaitable<Outcome> {
    auto scripted = std::make_unique<ScriptedSource>(Bytes(stream.begin() + 8, stream.end()), read_size, end_error);
    ScriptedSource* counted = scripted.get();
    std::unique_ptr<util::ByteSource> source = std::move(scripted);
    if (read_ahead != 0) source = std::make_unique<util::ReadAheadSource>(std::move(source), read_ahead);
    ResponseDecoder decoder(root, ranges, size_of(stream), *source);
    Outcome out;
    for (;;) {
      const RequestCounters before = out.counters;
      auto step = try_decode_blob_response(decoder, out.counters);
      if (!step) {
        // A step that would wait has read and counted nothing.
        EXPECT_EQ(out.counters, before);
        step.emplace(co_await decode_blob_response(decoder, out.counters));
      }
      if (!*step) {
        out.error = std::move(step->error());
        break;
      }
      if (std::holds_alternative<DecodedEnd>(**step)) break;
      out.items.push_back(std::move(**step));
    }
    out.consumed = 8 + counted->consumed();
    co_return out;
  }());
}

TEST(ResponseDecoder, VerifiedItemsInStreamOrder) {
  // One group: a single root leaf, no parent.
  const Bytes small = blob(1000);
  auto a = answer(small, ChunkRangeSet::all());
  auto got = run(a.root, ChunkRangeSet::all(), a.stream, 7);
  ASSERT_FALSE(got.error) << got.error->message();
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(copy_of(std::get<DecodedLeaf>(got.items[0]).data), small);

  // 20,000 bytes whole: the root pair, then 16,384 bytes at 0 and 3,616 at 16,384.
  const Bytes data = blob(20'000);
  a = answer(data, ChunkRangeSet::all());
  got = run(a.root, ChunkRangeSet::all(), a.stream);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(std::get<DecodedParent>(got.items[0]).node.value, 15u);
  EXPECT_EQ(std::get<DecodedLeaf>(got.items[1]).offset, 0u);
  EXPECT_EQ(std::get<DecodedLeaf>(got.items[1]).data.size(), 16'384u);
  EXPECT_EQ(std::get<DecodedLeaf>(got.items[2]).offset, 16'384u);
  EXPECT_EQ(copy_of(std::get<DecodedLeaf>(got.items[2]).data), Bytes(data.begin() + 16'384, data.end()));
  EXPECT_EQ(got.counters.other_bytes_read, 64u);
  EXPECT_EQ(got.counters.payload_bytes_read, 20'000u);
  EXPECT_EQ(got.consumed, a.stream.size());

  // Only the second group: the pair is checked, one leaf at 16,384.
  const auto second = ChunkRangeSet::from(16);
  a = answer(data, second);
  got = run(a.root, second, a.stream);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(std::get<DecodedLeaf>(got.items[1]).offset, 16'384u);
  EXPECT_EQ(got.counters.payload_bytes_read, 3'616u);

  // Nothing asked for: End at once, nothing read.
  got = run(a.root, ChunkRangeSet(), a.stream);
  EXPECT_TRUE(got.items.empty() && !got.error);
  EXPECT_EQ(got.consumed, 8u);
}

TEST(ResponseDecoder, RefusesEndsAndMutations) {
  const Bytes data = blob(20'000);
  const auto all = ChunkRangeSet::all();
  const auto a = answer(data, all);
  auto with = [&](auto edit) {
    Bytes s = a.stream;
    edit(s);
    return s;
  };
  struct Case {
    std::string name;
    Bytes stream;
    DecodeErrorKind kind;
    std::uint64_t value;
    std::size_t verified_items;
  } cases[] = {
      {"ends after the size header", Bytes(a.stream.begin(), a.stream.begin() + 8), DecodeErrorKind::ParentNotFound,
       15, 0},
      {"ends inside the pair", Bytes(a.stream.begin(), a.stream.begin() + 40), DecodeErrorKind::Read, 0, 0},
      {"ends before the first group", Bytes(a.stream.begin(), a.stream.begin() + 72), DecodeErrorKind::LeafNotFound, 0,
       1},
      {"ends inside the last group", Bytes(a.stream.begin(), a.stream.end() - 1), DecodeErrorKind::Read, 0, 2},
      {"flipped pair byte", with([](Bytes& s) { s[8 + 33] ^= 1; }), DecodeErrorKind::ParentHashMismatch, 15, 0},
      {"flipped chunk byte", with([](Bytes& s) { s[8 + 64 + 16'384 + 5] ^= 0x80; }), DecodeErrorKind::LeafHashMismatch,
       16, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = run(a.root, all, c.stream, 1000);
    ASSERT_TRUE(got.error.has_value());
    EXPECT_EQ(got.error->kind(), c.kind);
    if (c.kind != DecodeErrorKind::Read) {
      EXPECT_EQ(got.error->value(), c.value);
    } else {
      EXPECT_EQ(got.error->io_error()->kind(), IoKind::InvalidData);
    }
    EXPECT_EQ(got.items.size(), c.verified_items);
  }
  // A provider's reset reaches the caller as a read error of the blob in progress.
  auto reset = run(a.root, all, Bytes(a.stream.begin(), a.stream.begin() + 100), 1 << 20,
                   IoError(IoKind::ConnectionReset, "reset by peer (code 3)"));
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(reset.error->kind(), DecodeErrorKind::Read);
  EXPECT_EQ(reset.error->io_error()->kind(), IoKind::ConnectionReset);
  // Size 0 verifies only the empty blob's hash.
  const Bytes empty_header(8, 0);
  EXPECT_FALSE(run(trellane::hash_bytes({}), all, empty_header).error);
  auto wrong = run(a.root, all, empty_header);
  ASSERT_TRUE(wrong.error);
  EXPECT_EQ(wrong.error->kind(), DecodeErrorKind::LeafHashMismatch);
  EXPECT_EQ(wrong.error->value(), 0u);
}

ChunkRangeSet random_ranges(std::mt19937& rng, std::uint64_t chunks) {
  std::vector<std::uint64_t> b;
  std::uint64_t at = 0;
  const int n = static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    at += 1 + rng() % (chunks + 2);
    b.push_back(i == 0 ? at - 1 : at);
  }
  return *ChunkRangeSet::from_boundaries(std::move(b));
}

// The item-by-item reader and the whole-buffer decoder accept the same answers and refuse the same
// mutations, and the accepted ones yield the same data.
TEST(ResponseDecoder, AgreesWithTheWholeBufferDecoder) {
  std::mt19937 rng(42);
  for (int round = 0; round < 60; ++round) {
    const std::size_t size = 1 + rng() % 150'000;
    const Bytes data = blob(size, round);
    const auto ranges = random_ranges(rng, (size + 1023) / 1024);
    const auto a = answer(data, ranges);
    for (int m = 0; m < 4; ++m) {
      Bytes s = a.stream;
      if (m == 1 && s.size() > 8) s[8 + rng() % (s.size() - 8)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      if (m == 2 && s.size() > 8) s.resize(8 + rng() % (s.size() - 8));
      if (m == 3) s.push_back(0x5a);  // surplus bytes are not the blob's
      std::vector<std::pair<std::uint64_t, Bytes>> whole;
      auto w = trellane::decode_ranges(s, a.root, ranges, [&](std::uint64_t off, std::span<const std::uint8_t> b) {
        whole.emplace_back(off, Bytes(b.begin(), b.end()));
      });
      // Straight from the source, and through read-ahead buffers smaller and larger than a group
      // (the leaves it hands out are slices of them, all held until the end).
      const std::size_t read_size = 1 + rng() % 20'000;
      const std::size_t read_aheads[] = {0, 1 + rng() % 40'000};
      for (const std::size_t read_ahead : read_aheads) {
        auto got = run(a.root, ranges, s, read_size, std::nullopt, read_ahead);
        SCOPED_TRACE("size " + std::to_string(size) + " ranges " + ranges.debug() + " mutation " + std::to_string(m) +
                     " read-ahead " + std::to_string(read_ahead));
        ASSERT_EQ(w.has_value(), !got.error.has_value()) << (got.error ? got.error->message() : w.error().message());
        std::vector<std::pair<std::uint64_t, Bytes>> leaves;
        for (auto& item : got.items) {
          if (auto* leaf = std::get_if<DecodedLeaf>(&item)) leaves.emplace_back(leaf->offset, copy_of(leaf->data));
        }
        if (w) {
          EXPECT_EQ(leaves, whole);
          // Nothing past the blob's last item is read, except what a read-ahead holds.
          if (read_ahead == 0) {
            EXPECT_EQ(got.consumed, 8 + got.counters.payload_bytes_read + got.counters.other_bytes_read);
          }
        } else if (got.error->kind() == DecodeErrorKind::LeafHashMismatch ||
                   got.error->kind() == DecodeErrorKind::ParentHashMismatch) {
          EXPECT_EQ(got.error->kind(), DecodeError::from_tree(w.error()).kind());
          EXPECT_EQ(got.error->value(), w.error().value());
        }
      }
    }
  }
}

}  // namespace
}  // namespace corvane_blobs::get

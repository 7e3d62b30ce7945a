#include "corvane_blobs/store/requests/bitfield.h"

#include <gtest/gtest.h>

#include "corvane_blobs/api/blobs/emoji_fingerprint.h"
#include "platform/blake3/blake3.h"

namespace corvane_blobs::api::blobs {
namespace {

ChunkRangeSet set(std::vector<std::uint64_t> b) { return *ChunkRangeSet::from_boundaries(std::move(b)); }

TEST(Bitfield, NewNormalisesCompleteAndLastChunkRanges) {
  struct Case {
    std::vector<std::uint64_t> ranges;
    std::uint64_t size;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {{}, 0, {}},                   // size 0 keeps the ranges
      {{0, 5}, 0, {0, 5}},           //
      {{0, 98}, 100000, {0}},        // every chunk of 98 present: all
      {{0, 200}, 100000, {0}},       //
      {{0, 16}, 100000, {0, 16}},    // last chunk absent: unchanged
      {{16, 98}, 100000, {16}},      // holding the last chunk: open-ended
      {{16, 98, 120, 130}, 100000, {16}},
      {{16, 20, 97, 98}, 100000, {16, 20, 97}},
      {{3}, 100000, {3}},
  };
  for (const auto& c : cases) {
    Bitfield b(set(c.ranges), c.size);
    EXPECT_EQ(b.ranges(), set(c.want)) << set(c.ranges).debug() << " size " << c.size;
  }
}

TEST(Bitfield, StatusFollowsTheChunksOfTheSize) {
  struct Case {
    std::vector<std::uint64_t> ranges;
    std::uint64_t size;
    BitfieldStatus want;
  };
  const Case cases[] = {
      {{}, 0, {false, std::nullopt}},
      {{0}, 0, {true, 0}},
      {{0, 16}, 100000, {false, std::nullopt}},
      {{97, 98}, 100000, {false, 100000}},
      {{0}, 100000, {true, 100000}},
      {{0, 1}, 1, {true, 1}},
  };
  for (const auto& c : cases) {
    Bitfield b(set(c.ranges), c.size);
    EXPECT_EQ(b.status(), c.want) << b.to_string();
    EXPECT_EQ(b.is_complete(), c.want.complete) << b.to_string();
  }
}

TEST(Bitfield, IsValidatedWhenTheChunkOfTheLastByteIsPresent) {
  struct Case {
    std::vector<std::uint64_t> ranges;
    std::uint64_t size;
    bool want;
  };
  // 100000 bytes end in chunk 97.
  const Case cases[] = {
      {{97}, 100000, true},       // a range starts at the last chunk
      {{10, 97}, 100000, false},  // a range ends at it: absent
      {{90}, 100000, true},       // inside an open range
      {{90, 99}, 100000, true},   // inside a bounded one
      {{10, 20}, 100000, false},  // before it, past every range
      {{}, 100000, false},
      {{0}, 0, true},             // size 0: exactly the set of all chunks
      {{}, 0, false},
      {{0, 5}, 0, false},
      {{1}, 1025, true},          // 1025 bytes end in chunk 1
      {{0, 1}, 1025, false},
  };
  for (const auto& c : cases) {
    Bitfield b(set(c.ranges), c.size);
    EXPECT_EQ(b.is_validated(), c.want) << b.to_string();
    EXPECT_EQ(b.status().validated_size.has_value(), c.want) << b.to_string();
  }
}

TEST(Bitfield, UpdateUnitesRangesAndTakesTheFurtherReachingSize) {
  struct Case {
    Bitfield mine, received;
    Bitfield want;
    BitfieldChange::Kind kind;
  };
  const Case cases[] = {
      {Bitfield(set({0, 16}), 100000), Bitfield(set({0, 16}), 100000), Bitfield(set({0, 16}), 100000),
       BitfieldChange::Kind::Unchanged},
      {Bitfield(set({0, 16}), 100000), Bitfield(set({16, 32}), 100000), Bitfield(set({0, 32}), 100000),
       BitfieldChange::Kind::SameStatus},
      // the received side reaches the end: its size wins and the status changes
      {Bitfield(set({0, 16}), 200000), Bitfield(set({80}), 100000), Bitfield(set({0, 16, 80}), 100000),
       BitfieldChange::Kind::StatusChanged},
      // mine reaches further: my size stays
      {Bitfield(set({0, 40}), 50000), Bitfield(set({0, 16}), 90000), Bitfield(set({0, 40}), 50000),
       BitfieldChange::Kind::Unchanged},
      // equal reach: the larger size
      {Bitfield(set({0, 16}), 50000), Bitfield(set({0, 16}), 90000), Bitfield(set({0, 16}), 90000),
       BitfieldChange::Kind::SameStatus},
      {Bitfield(), Bitfield(set({0}), 1000), Bitfield(set({0}), 1000), BitfieldChange::Kind::StatusChanged},
  };
  for (const auto& c : cases) {
    Bitfield b = c.mine;
    const auto before = b.status();
    const auto change = b.update(c.received);
    EXPECT_EQ(b.ranges(), c.want.ranges()) << c.mine.to_string() << " + " << c.received.to_string();
    EXPECT_EQ(b.size(), c.want.size()) << c.mine.to_string() << " + " << c.received.to_string();
    EXPECT_EQ(change.kind, c.kind) << c.mine.to_string() << " + " << c.received.to_string();
    EXPECT_EQ(change.old_status, before);
    EXPECT_EQ(change.new_status, b.status());
  }
}

TEST(EmojiFingerprint, PicksThreeSymbolsByTheFirstHashBytes) {
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(emoji_fingerprint(abc), emoji_fingerprint(abc));
  // Find inputs whose first hash byte selects the three-byte symbol U+2665 and check the length.
  int heart = 0;
  for (std::uint32_t i = 0; i < 2000; ++i) {
    const std::uint8_t in[4] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0, 0};
    const auto d = platform::blake3::hash(in);
    const auto fp = emoji_fingerprint(in);
    const std::size_t hearts = (d[0] % 63 == 19) + (d[1] % 63 == 19) + (d[2] % 63 == 19);
    ASSERT_EQ(fp.size(), 12 - hearts);
    if (d[0] % 63 == 19) {
      EXPECT_EQ(fp.substr(0, 3), "\xE2\x99\xA5");
      ++heart;
    }
    if (d[0] % 63 == 0) {
      EXPECT_EQ(fp.substr(0, 4), "\xF0\x9F\x98\x80");  // U+1F600
    }
    if (d[0] % 63 == 62) {
      EXPECT_EQ(fp.substr(0, 4), "\xF0\x9F\x8F\x88");  // U+1F3C8
    }
  }
  EXPECT_GT(heart, 0);
}

}  // namespace
}  // namespace corvane_blobs::api::blobs

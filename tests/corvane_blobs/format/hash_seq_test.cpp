/*
 * Checks that a byte buffer is taken as a sequence of 32-byte hashes only when its length divides
 * evenly, and that iterating or skipping lands on the right hash. The buffers hold counting bytes,
 * so a hash's first byte tells its position. The text forms of a hash with its format are checked
 * as well.
 */
#include "corvane_blobs/format/hash_seq.h"

#include <gtest/gtest.h>

#include "corvane_blobs/format/hash_and_format.h"

namespace corvane_blobs::format {
namespace {

// Byte `i` has the value `i` modulo 256, so the hash at index 2 runs from 64 to 95.
SharedBytes bytes_of(std::size_t n) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::size_t i = 0; i < n; ++i) (*v)[i] = static_cast<std::uint8_t>(i);
  return v;
}

TEST(HashSeq, AcceptsWholeHashesOnly) {
  for (std::size_t n : {31u, 33u}) {
    auto r = HashSeq::try_from_bytes(bytes_of(n));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid hash sequence");
  }
  // No bytes at all is a valid sequence of zero hashes.
  auto empty = HashSeq::try_from_bytes(bytes_of(0));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->iter().next().has_value());
  auto three = HashSeq::try_from_bytes(bytes_of(96));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->size(), 3u);
  auto it = three->iter();
  for (int i = 0; i < 3; ++i) {
    auto h = it.next();
    ASSERT_TRUE(h);
    EXPECT_EQ(h->as_bytes()[0], 32 * i);
    EXPECT_EQ(h->as_bytes()[31], 32 * i + 31);
  }
  EXPECT_FALSE(it.next());
}

TEST(HashSeq, NthSkipsEntries) {
  // `nth` counts from zero, so index 1 is already past a single hash.
  EXPECT_FALSE(HashSeq::try_from_bytes(bytes_of(32))->iter().nth(1));
  auto two = HashSeq::try_from_bytes(bytes_of(64))->iter().nth(1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->as_bytes()[0], 32);
}

// The raw form is the bare 64 hex digits, and a hash sequence is marked by a leading "s".
TEST(HashAndFormat, TextFormsOfBothFormats) {
  const HashAndFormat raw{Hash(), ContentFormat::Raw}, seq{Hash(), ContentFormat::HashSeq};
  EXPECT_EQ(raw.text(), std::string(64, '0'));
  EXPECT_EQ(seq.text(), "s" + std::string(64, '0'));
  EXPECT_EQ(seq.debug(), "(" + std::string(64, '0') + ", HashSeq)");
  EXPECT_EQ(Hash().debug(), "Hash(" + std::string(64, '0') + ")");
  EXPECT_EQ(Hash::of({}).short_text(), "af1349b9f5");
}

}  // namespace
}  // namespace corvane_blobs::format

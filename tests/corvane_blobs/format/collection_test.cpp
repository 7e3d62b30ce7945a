/*
 * Checks how a collection turns into its two blobs and back. `meta_bytes` gives the names,
 * `root_bytes` puts the metadata's hash in front of the entry hashes, and `from_blobs` joins the
 * two again. The tests build a collection, sometimes alter one of the blobs, and compare what is
 * read back or the error given.
 */
#include "corvane_blobs/format/collection.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane_blobs::format {
namespace {

// Dereferences the result unchecked, so `b` must be a multiple of 32 bytes long; an empty vector
// is accepted.
HashSeq seq_of(std::vector<std::uint8_t> b) {
  return *HashSeq::try_from_bytes(std::make_shared<const std::vector<std::uint8_t>>(std::move(b)));
}

// A literal passed here ends at its first zero byte, which is why the empty collection's zero
// count is appended through a `std::string` below.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Collection, ByteFormsOfSmallCollections) {
  const Collection empty = Collection::from_entries({});
  EXPECT_EQ(empty.meta_bytes(), bytes(std::string("CollectionV0.") + '\0'));
  const Hash meta = Hash::of(empty.meta_bytes());
  // One hash, the metadata's own; the collection with one entry below has two, hence 64 bytes.
  EXPECT_EQ(empty.root_bytes(meta).size(), 32u);
  EXPECT_EQ(*Collection::from_blobs(seq_of(empty.root_bytes(meta)), empty.meta_bytes()), empty);

  const Hash a = Hash::of(bytes("file a"));
  const Collection one = Collection::from_entries({{"a", a}});
  // The literal is split because `\x01a` would be read as a single hex escape.
  EXPECT_EQ(one.meta_bytes(), bytes("CollectionV0.\x01\x01" "a"));
  const auto root = one.root_bytes(Hash::of(one.meta_bytes()));
  EXPECT_EQ(root.size(), 64u);
  EXPECT_EQ(*Collection::from_blobs(seq_of(root), one.meta_bytes()), one);
}

TEST(Collection, ReadingTakesTheHeaderAsItIsAndIgnoresTrailingBytes) {
  const Hash h = Hash::of(bytes("x"));
  const Collection c = Collection::from_entries({{"dir/x.txt", h}, {"dup", h}, {"dup", h}});
  auto meta = c.meta_bytes();
  meta[0] = 'Z';
  meta.push_back(0xff);
  // The root is built after the edits, so its first link is the hash of the bytes really passed
  // in.
  auto got = Collection::from_blobs(seq_of(c.root_bytes(Hash::of(meta))), meta);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->names(), (std::vector<std::string>{"dir/x.txt", "dup", "dup"}));
  EXPECT_EQ(got->hashes()[2], h);
}

TEST(Collection, ReadingFailures) {
  const Collection one = Collection::from_entries({{"a", Hash()}});
  const auto meta = one.meta_bytes();
  // 96 bytes are three links: one for the metadata and two for entries, against a single name.
  std::vector<std::uint8_t> three_entries(96);
  EXPECT_EQ(Collection::from_blobs(seq_of(three_entries), meta).error().message(), "names and links length mismatch");
  EXPECT_EQ(Collection::from_blobs(seq_of({}), meta).error().message(), "empty hash seq");
  const auto root = one.root_bytes(Hash::of(meta));
  // `root` has the right number of links for one name, leaving the metadata as the cause of
  // failure. In the last row ff ff ff ff 0f is a count of 4294967295 with no names behind it, so
  // it has to fail as missing data.
  struct Case {
    std::vector<std::uint8_t> meta;
    const char* chain;
  } cases[] = {
      {bytes("CollectionV0"), "invalid collection metadata: Hit the end of buffer, expected more data"},
      {bytes("CollectionV0.\x01\x05" "ab"), "invalid collection metadata: Hit the end of buffer, expected more data"},
      {bytes("CollectionV0.\x01\x01\xff"), "invalid collection metadata: Tried to parse invalid utf-8"},
      {bytes("CollectionV0.\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"),
       "invalid collection metadata: Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {bytes("CollectionV0.\xff\xff\xff\xff\x0f"), "invalid collection metadata: Hit the end of buffer, expected more data"},
  };
  for (const auto& c : cases) {
    auto got = Collection::from_blobs(seq_of(root), c.meta);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain(), c.chain);
  }
}

}  // namespace
}  // namespace corvane_blobs::format

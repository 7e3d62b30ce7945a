/*
 * Pins the byte form of store requests, content items and bitfields. A request is written as a
 * varint length, a one-byte variant index and then its fields in order, and the length counts all
 * that follows it. Hand-worked byte tables fix the layout, while random requests of each variant
 * check that the computed length agrees with the bytes written. Paths that are not UTF-8 must fail
 * in both the length and the write function. Content items and bitfields carry no length prefix,
 * so their encoded length is the whole output.
 */
#include "support/blobs/request_codec.h"

#include <gtest/gtest.h>

#include "platform/codec/writer.h"

#include <random>
#include <string>
#include <vector>

namespace corvane_blobs::api::blobs {
namespace {

using Bytes8 = std::vector<std::uint8_t>;

// The bytes run from 0xa0 to 0xbf, all different, so a shifted, swapped or cut hash shows up in a
// byte comparison.
Hash test_hash() {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return Hash(b);
}
// The hash as it stands on the wire: 32 raw bytes with no length in front, ready to splice into
// expected output.
Bytes8 H() {
  const Hash h = test_hash();
  return Bytes8(h.as_bytes().begin(), h.as_bytes().end());
}
Bytes8 cat(std::initializer_list<Bytes8> parts) {
  Bytes8 out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// EXPECT does not stop the test, so after a failed write the caller still gets whatever is in the
// buffer and its own comparison fails too.
Bytes8 encode(const Request& r) {
  Bytes8 out;
  auto ok = serialize_store_request(r, out);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().message());
  return out;
}

TEST(StoreRequestCodec, WorkedBytes) {
  // 200 is above 127, so the data length needs a two-byte varint, 0xc8 0x01, and the total of 205
  // does as well.
  const Bytes8 data(200, 0x5a);
  // Boundaries alternate between start and end, so this is 0..16 and 32..300. The last one, 300,
  // takes two varint bytes.
  const auto big = ChunkRangeSet::from_boundaries({0, 16, 32, 300});
  ASSERT_TRUE(big.has_value());
  struct Case {
    const char* what;
    Request request;
    Bytes8 bytes;
  };
  // Worked example, "delete one": 0x23 is 35, made of 1 index byte, 1 count byte, 32 hash bytes
  // and 1 force byte. Optional tags are 0x00 when absent, or 0x01 followed by length and text.
  // Range sets are a boundary count and then each boundary as an absolute value, not a difference:
  // 0x04, 0, 16, 32, 300.
  const Case cases[] = {
      {"list", ListRequest{}, {0x01, 0x00}},
      {"observe", ObserveRequest{test_hash()}, cat({{0x21, 0x06}, H()})},
      {"delete one", BlobDeleteRequest{{test_hash()}, false}, cat({{0x23, 0x02, 0x01}, H(), {0x00}})},
      {"delete none, forced", BlobDeleteRequest{{}, true}, {0x03, 0x02, 0x00, 0x01}},
      {"export all", ExportTrellaneRequest{test_hash(), ChunkRangeSet::all()}, cat({{0x23, 0x04}, H(), {0x01, 0x00}})},
      {"import trellane 2^63", ImportTrellaneRequest{test_hash(), std::uint64_t{1} << 63},
       cat({{0x2b, 0x03}, H(), {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}})},
      {"list tags, no bounds", ListTagsRequest{true, false, std::nullopt, std::nullopt}, {0x05, 0x0c, 0x01, 0x00, 0x00, 0x00}},
      {"import bytes", ImportBytes{Bytes(data), ContentFormat::HashSeq, Scope{3}},
       cat({{0xcd, 0x01, 0x08, 0xc8, 0x01}, data, {0x01, 0x03}})},
      {"ranges in full, absolute", ExportTrellaneRequest{test_hash(), *big},
       cat({{0x27, 0x04}, H(), {0x04, 0x00, 0x10, 0x20, 0xac, 0x02}})},
      {"import path", ImportPathRequest{"/a/b", ImportMode::TryReference, ContentFormat::Raw, Scope{0}},
       {0x09, 0x0a, 0x04, '/', 'a', '/', 'b', 0x01, 0x00, 0x00}},
      {"export path", ExportPathRequest{test_hash(), ExportMode::Copy, "/x"}, cat({{0x25, 0x0b}, H(), {0x00, 0x02, '/', 'x'}})},
      {"set tag", SetTagRequest{Tag::from("t"), {test_hash(), ContentFormat::HashSeq}},
       cat({{0x24, 0x0d, 0x01, 't'}, H(), {0x01}})},
      {"delete tags from", DeleteTagsRequest{Tag::from("a"), std::nullopt}, {0x05, 0x0e, 0x01, 0x01, 'a', 0x00}},
      {"rename", RenameTagRequest{Tag::from("a"), Tag::from("bc")}, {0x06, 0x0f, 0x01, 'a', 0x02, 'b', 'c'}},
      {"create tag", CreateTagRequest{{test_hash(), ContentFormat::Raw}}, cat({{0x22, 0x10}, H(), {0x00}})},
      {"temp tag", CreateTempTagRequest{Scope{300}, {test_hash(), ContentFormat::Raw}},
       cat({{0x24, 0x12, 0xac, 0x02}, H(), {0x00}})},
      {"byte stream", ImportByteStreamRequest{ContentFormat::Raw, Scope{1}}, {0x03, 0x09, 0x00, 0x01}},
      {"shutdown", ShutdownRequest{}, {0x01, 0x15}},
      {"clear protected", ClearProtectedRequest{}, {0x01, 0x16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode(c.request), c.bytes);
    auto len = store_request_encoded_len(c.request);
    ASSERT_TRUE(len.has_value());
    // The reported length leaves out its own prefix. For "import bytes" the table holds 207 bytes,
    // the prefix for 205 takes 2, and 207 - 2 = 205.
    EXPECT_EQ(*len, c.bytes.size() - platform::codec::varint_size(*len));
  }
}

// A random request of the given tag, with fields of random sizes.
Request random_request(std::size_t tag, std::mt19937_64& rng) {
  // Shifting by 0 to 63 bits spreads the values over all magnitudes, so short varints turn up as
  // well as ten-byte ones. Unshifted draws would nearly all be huge.
  auto u64 = [&] { return rng() >> (rng() % 64); };
  auto hash = [&] {
    std::array<std::uint8_t, 32> b{};
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return Hash(b);
  };
  // Lengths run from 0 to max - 1. The limits used below exceed 128, so both one-byte and two-byte
  // length prefixes occur, and the letters a to z keep paths valid UTF-8.
  auto text = [&](std::size_t max) {
    std::string s(rng() % max, 'x');
    for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  auto tag_opt = [&]() -> std::optional<Tag> {
    if (rng() % 2) return std::nullopt;
    return Tag::from(text(300));
  };
  // Each step adds at least 1, which keeps the boundaries strictly ascending. Zero draws give the
  // empty set, and an odd number leaves the last range open-ended.
  auto ranges = [&] {
    std::vector<std::uint64_t> b;
    std::uint64_t at = 0;
    for (std::size_t i = 0, n = rng() % 6; i < n; ++i) b.push_back(at += 1 + (rng() % 100000));
    return *ChunkRangeSet::from_boundaries(b);
  };
  auto fmt = [&] { return static_cast<ContentFormat>(rng() % 2); };
  auto scope = [&] { return Scope{u64()}; };
  // The case numbers must follow the order of the alternatives in Request, because the caller
  // compares index() with the tag. The default stands for the last variant, 22.
  switch (tag) {
    case 0: return ListRequest{};
    case 1: return BatchRequest{};
    case 2: {
      BlobDeleteRequest r;
      // Up to 199 hashes, so the count can need a second varint byte.
      for (std::size_t i = 0, n = rng() % 200; i < n; ++i) r.hashes.push_back(hash());
      r.force = rng() % 2;
      return r;
    }
    case 3: return ImportTrellaneRequest{hash(), u64()};
    case 4: return ExportTrellaneRequest{hash(), ranges()};
    case 5: return ExportRangesRequest{hash(), ByteRangeSet{ranges()}};
    case 6: return ObserveRequest{hash()};
    case 7: return BlobStatusRequest{hash()};
    // Up to 39999 bytes, so the data length can pass 16383 and take three varint bytes.
    case 8: return ImportBytes{Bytes(std::vector<std::uint8_t>(rng() % 40000, 7)), fmt(), scope()};
    case 9: return ImportByteStreamRequest{fmt(), scope()};
    case 10: return ImportPathRequest{"/" + text(400), static_cast<ImportMode>(rng() % 2), fmt(), scope()};
    case 11: return ExportPathRequest{hash(), static_cast<ExportMode>(rng() % 2), "/" + text(400)};
    case 12: return ListTagsRequest{bool(rng() % 2), bool(rng() % 2), tag_opt(), tag_opt()};
    case 13: return SetTagRequest{Tag::from(text(300)), {hash(), fmt()}};
    case 14: return DeleteTagsRequest{tag_opt(), tag_opt()};
    case 15: return RenameTagRequest{Tag::from(text(300)), Tag::from(text(300))};
    case 16: return CreateTagRequest{{hash(), fmt()}};
    case 17: return ListTempTagsRequest{};
    case 18: return CreateTempTagRequest{scope(), {hash(), fmt()}};
    case 19: return SyncDbRequest{};
    case 20: return WaitIdleRequest{};
    case 21: return ShutdownRequest{};
    default: return ClearProtectedRequest{};
  }
}

TEST(StoreRequestCodec, LengthMatchesTheBytesWrittenForEveryTag) {
  // The fixed seed repeats the same draws on each run, so a failing request can be reproduced.
  std::mt19937_64 rng(20240611);
  for (std::size_t tag = 0; tag < kRequestVariants; ++tag) {
    for (int round = 0; round < 20; ++round) {
      Request r = random_request(tag, rng);
      // Checks the generator itself: a case placed under the wrong number would leave one variant
      // untested.
      ASSERT_EQ(r.index(), tag);
      Bytes8 out = encode(r);
      auto len = store_request_encoded_len(r);
      ASSERT_TRUE(len.has_value());
      const std::size_t prefix = platform::codec::varint_size(*len);
      ASSERT_EQ(out.size(), prefix + *len) << request_name(tag);
      // The index is below 128, so it fills exactly one byte, directly after the length prefix.
      EXPECT_EQ(out[prefix], tag);
    }
  }
}

TEST(StoreRequestCodec, PathThatIsNotUtf8IsRefusedWithNothingWritten) {
  // The bytes 0xff and 0xfe cannot occur anywhere in UTF-8.
  const std::string bad = std::string("/tmp/") + char(0xff) + char(0xfe);
  // In the export request the path comes last, after the hash and mode, so a writer that checked
  // it only on reaching it would already have emitted bytes.
  const Request requests[] = {ImportPathRequest{bad, ImportMode::Copy, ContentFormat::Raw, Scope{}},
                              ExportPathRequest{test_hash(), ExportMode::Copy, bad}};
  for (const Request& r : requests) {
    EXPECT_FALSE(store_request_encoded_len(r).has_value());
    // A byte already in the buffer must survive the failure, with no length prefix or index left
    // behind it.
    Bytes8 out = {0x42};
    auto ok = serialize_store_request(r, out);
    ASSERT_FALSE(ok.has_value());
    EXPECT_EQ(ok.error().kind(), platform::error::IoKind::InvalidData);
    // ASSERT rather than EXPECT, since the next line dereferences the cause.
    ASSERT_NE(ok.error().cause(), nullptr);
    EXPECT_EQ(ok.error().cause()->message(), "path is not valid UTF-8");
    EXPECT_EQ(out, Bytes8{0x42});
  }
}

TEST(StoreRequestCodec, ContentItemsAndBitfields) {
  ParentItem parent;
  parent.node = 300;
  for (std::size_t i = 0; i < 64; ++i) parent.pair[i] = static_cast<std::uint8_t>(i);
  Bytes8 out;
  serialize_content_item(parent, out);
  Bytes8 pair(parent.pair.begin(), parent.pair.end());
  EXPECT_EQ(out, cat({{0x00, 0x02, 0xac, 0x02}, pair}));
  // 66 is the two leading bytes plus the 64-byte pair; the node number adds its varint, two bytes
  // for 300 and one for 5.
  EXPECT_EQ(content_item_encoded_len(parent), 66u + 2u);
  parent.node = 5;
  EXPECT_EQ(content_item_encoded_len(parent), 67u);

  // Offset 16384 is the smallest value that needs three varint bytes (0x80 0x80 0x01), and length
  // 130 needs two (0x82 0x01). With the leading 0x01 and the data that makes 1 + 3 + 2 + 130 =
  // 136.
  LeafItem leaf{16384, Bytes(Bytes8(130, 9))};
  out.clear();
  serialize_content_item(leaf, out);
  EXPECT_EQ(out, cat({{0x01, 0x80, 0x80, 0x01, 0x82, 0x01}, Bytes8(130, 9)}));
  EXPECT_EQ(content_item_encoded_len(leaf), out.size());

  struct Case {
    Bitfield b;
    Bytes8 bytes;
  };
  // The size comes first, then the boundary count and the boundaries. Size 200000 is 0xc0 0x9a
  // 0x0c, that is 64 + 26 * 128 + 12 * 16384, followed by 0x02 0x00 0x02 for chunks 0..2.
  const Case cases[] = {
      {Bitfield(), {0x00, 0x00}},
      {Bitfield(ChunkRangeSet::all(), 0), {0x00, 0x01, 0x00}},
      {Bitfield(ChunkRangeSet::range(0, 2), 200000), {0xc0, 0x9a, 0x0c, 0x02, 0x00, 0x02}},
      {Bitfield(ChunkRangeSet::all(), 1000), {0xe8, 0x07, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    out.clear();
    serialize_bitfield(c.b, out);
    EXPECT_EQ(out, c.bytes) << c.b.to_string();
    EXPECT_EQ(bitfield_encoded_len(c.b), c.bytes.size());
  }
}

}  // namespace
}  // namespace corvane_blobs::api::blobs

/*
 * Checks the byte form of blob requests in both directions: the exact bytes written, the round
 * trip, the refusals and the number of bytes a reader asks for. Most tests call `read_request`
 * with the whole input and a flag for the end of the stream; its outer value is empty while more
 * input is needed, and its inner one holds the request or the error. The limit tests drive
 * `RequestReader` by hand instead: feed what `want()` allows until `done()`, then `take()` the
 * result.
 */
#include "corvane_blobs/protocol/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane_blobs::protocol {
namespace {

using platform::error::IoKind;
using trellane::ChildRangesEntry;

using Bytes = std::vector<std::uint8_t>;

// Gives the bytes 0xa0 to 0xbf, all different, so that a swapped or shifted byte shows up in a
// comparison.
Hash hash_h() {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0xa0 + i);
  return Hash(b);
}

// Dereferences the result unchecked, so pass only entry lists that `from_entries` accepts.
ChildRangesSeq seq(std::vector<ChildRangesEntry> e) { return *ChildRangesSeq::from_entries(std::move(e)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes h_bytes() {
  // Named so that both iterators below come from one object; two calls of `hash_h()` would make
  // two temporaries.
  const Hash h = hash_h();
  return {h.as_bytes().begin(), h.as_bytes().end()};
}

TEST(BlobRequest, GetRequestsWriteTheDocumentedBytes) {
  const auto all = ChunkRangeSet::all();
  struct Case {
    ChildRangesSeq ranges;
    // Follows the hash: the number of entries, then for each entry its child, its number of
    // boundaries and the boundaries as deltas. The range 2 to 5 of child 0 becomes 00 02 02 03,
    // the last byte being 5 - 2. `all` has the single boundary 0 and stays open-ended.
    Bytes tail;
  } cases[] = {
      {seq({{0, all}, {1, {}}}), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {seq({{0, all}}), {0x01, 0x00, 0x01, 0x00}},
      {seq({{0, ChunkRangeSet::range(2, 5)}, {1, {}}}), {0x02, 0x00, 0x02, 0x02, 0x03, 0x01, 0x00}},
      {seq({{1, all}}), {0x01, 0x01, 0x01, 0x00}},
      {ChildRangesSeq(), {0x00}},
  };
  for (const auto& c : cases) {
    const GetRequest get{hash_h(), c.ranges};
    const Bytes bytes = get.to_request_bytes();
    EXPECT_EQ(bytes, cat({{0x00}, h_bytes(), c.tail}));
    // A Get carries no length, so it needs the end of the stream to be complete.
    auto back = read_request(bytes, true);
    ASSERT_TRUE(back && back->has_value());
    EXPECT_EQ(std::get<GetRequest>((*back)->request), get);
    // The kind byte is not part of the body.
    EXPECT_EQ((*back)->body_bytes, bytes.size() - 1);
  }
  const GetRequest nothing{hash_h(), {}};
  const GetRequest root_only{hash_h(), seq({{0, all}, {1, {}}})};
  // 1 kind byte, 32 of hash and a zero count make 34. The second request has six bytes in place of
  // the count: 1 + 32 + 6 = 39.
  EXPECT_EQ(nothing.to_request_bytes().size(), 34u);
  EXPECT_EQ(root_only.to_request_bytes().size(), 39u);
  EXPECT_EQ(nothing.debug(), "Get { hash: " + hash_h().to_hex() + ", .. }");
}

TEST(BlobRequest, EveryKindReadsBackWhatItsWriterWrote) {
  const auto r = ChunkRangeSet::range(3, 9);
  // One hash appears twice, so a reader or writer that dropped duplicates or changed the order
  // would fail the comparison.
  const GetManyRequest many{{hash_h(), Hash::of({}), hash_h()}, seq({{1, r}, {2, {}}})};
  const PushRequest push{hash_h(), seq({{0, ChunkRangeSet::all()}})};
  const ObserveRequest observe{hash_h(), *ChunkRangeSet::from_boundaries({4, 10, 12})};
  for (const BlobRequest& req : {BlobRequest(many), BlobRequest(push), BlobRequest(observe)}) {
    const Bytes bytes = std::visit([](const auto& x) { return x.to_request_bytes(); }, req);
    auto back = read_request(bytes, true);
    ASSERT_TRUE(back && back->has_value()) << (back ? back->error().message() : "wants more");
    EXPECT_EQ((*back)->request, req);
    EXPECT_EQ(kind_of((*back)->request), kind_of(req));
  }
  // Observe boundaries are absolute values, not deltas.
  EXPECT_EQ(observe.to_request_bytes(), cat({{0x01}, h_bytes(), {0x03, 0x04, 0x0a, 0x0c}}));
  // A push counts the decoded body, not its prefix.
  auto pushed = read_request(push.to_request_bytes(), false);
  // Read without the end of the stream: the length prefix already tells where a push body stops.
  ASSERT_TRUE(pushed && pushed->has_value());
  EXPECT_EQ((*pushed)->body_bytes, 32u + 4u);
}

Bytes get_body_of_size(std::size_t n) {
  // A valid Get body (hash, no entries) padded with trailing bytes the reader ignores.
  Bytes b = cat({h_bytes(), {0x00}});
  // Expects `n` to be at least 33, the size of the hash and the zero count; a smaller value would
  // cut the body.
  b.resize(n, 0xee);
  return b;
}

Bytes push_prefix(std::uint64_t v) {
  platform::codec::Writer w;
  w.u8(8).varint(v);
  return std::move(w).take();
}

TEST(RequestReader, RefusesAndLimitsAsTheProtocolSays) {
  const std::string bad_kind = "failed to deserialize request type";
  struct Case {
    std::string name;
    Bytes input;
    // When false, more bytes could still follow, so the refusal has to rest on the bytes given.
    // When true, a cut push prefix is `UnexpectedEof`, while a cut body is `InvalidData`.
    bool ended;
    IoKind kind;
    std::string message;  // empty: success expected when kind is Other
  } cases[] = {
      {"kind 2", {0x02, 0x00}, true, IoKind::InvalidData, bad_kind},
      {"kind 7", {0x07}, true, IoKind::InvalidData, bad_kind},
      {"kind 10", {0x0a}, true, IoKind::InvalidData, bad_kind},
      {"kind 255", {0xff}, true, IoKind::InvalidData, bad_kind},
      {"empty stream", {}, true, IoKind::UnexpectedEof, ""},
      {"get body 1 MiB + 1", cat({{0x00}, get_body_of_size(kMaxMessageSize + 1)}), false, IoKind::InvalidData,
       "unexpected data"},
      {"push prefix of ten continuation bytes", cat({{0x08}, Bytes(10, 0x80), {0x01}}), false, IoKind::InvalidData,
       "Varint is too large for u64"},
      {"push prefix 1 MiB + 1", push_prefix(kMaxMessageSize + 1), false, IoKind::InvalidData,
       "length prefix too large"},
      {"push ends inside its prefix", {0x08, 0x81}, true, IoKind::UnexpectedEof, ""},
      {"getmany count beyond its bytes", cat({{0x09, 0x03}, h_bytes(), h_bytes(), {0x00}}), true,
       IoKind::InvalidData, "Hit the end of buffer, expected more data"},
      {"get body cut inside the hash", {0x00, 0x01, 0x02}, true, IoKind::InvalidData,
       "Hit the end of buffer, expected more data"},
      {"observe boundaries not increasing", cat({{0x01}, h_bytes(), {0x02, 0x05, 0x05}}), true, IoKind::InvalidData,
       "A decoded value failed its own check: observe range boundaries do not strictly increase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read_request(c.input, c.ended);
    // Filled even for a refusal; an empty value would mean that the reader still waits for input.
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(got->has_value());
    EXPECT_EQ(got->error().kind(), c.kind);
    EXPECT_EQ(got->error().message(), c.message);
  }
}

TEST(RequestReader, TakesNothingBeyondTheRequest) {
  // A Get body of exactly the limit, trailing bytes included, is served once the stream ends.
  auto full = read_request(cat({{0x00}, get_body_of_size(kMaxMessageSize)}), true);
  ASSERT_TRUE(full && full->has_value());
  // The padding counts towards the limit, the kind byte does not.
  EXPECT_EQ((*full)->body_bytes, kMaxMessageSize);
  EXPECT_EQ(std::get<GetRequest>((*full)->request).hash, hash_h());
  // A Get waits for the end of the stream.
  EXPECT_FALSE(read_request(GetRequest{hash_h(), {}}.to_request_bytes(), false).has_value());

  // The push prefix is read one byte at a time, and never an eleventh byte.
  RequestReader ten;
  ten.feed(Bytes{0x08});
  // Each pass offers two bytes although one is wanted. If both were taken, ten would be in after
  // five passes and `want()` would no longer be 1.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(ten.want(), 1u);
    ten.feed(Bytes{0x80, 0x80});
  }
  EXPECT_TRUE(ten.done());
  EXPECT_EQ(ten.want(), 0u);

  // A prefix of exactly the limit is read, and the body stops there: pushed data stays on the stream.
  const PushRequest push{hash_h(), seq({{0, ChunkRangeSet::all()}})};
  Bytes body(kMaxMessageSize, 0xee);
  Bytes head = push.to_request_bytes();
  // The prefix is left out here because a larger one is fed separately below. 36 is below 128, so
  // its varint is one byte and the body starts at index 2.
  std::copy(head.begin() + 2, head.end(), body.begin());  // kind byte and a one-byte prefix of 36
  RequestReader reader;
  // Four bytes: the kind, then 2^20 as the varint 80 80 40.
  for (std::uint8_t b : push_prefix(kMaxMessageSize)) {
    ASSERT_EQ(reader.want(), 1u);
    reader.feed(Bytes{b});
  }
  Bytes stream = cat({body, Bytes(100, 0x55)});
  std::size_t taken = 0;
  // Relies on `want()` being above 0 until the reader is done; otherwise nothing would be fed and
  // the loop would not end.
  while (!reader.done()) {
    const std::size_t n = std::min<std::size_t>(reader.want(), 65536);
    reader.feed(std::span(stream).subspan(taken, n));
    taken += n;
  }
  // The 100 bytes of 0x55 behind the body have not been asked for.
  EXPECT_EQ(taken, kMaxMessageSize);
  auto got = reader.take();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(std::get<PushRequest>(got->request), push);
}

TEST(RequestReader, ShortPushBodyEndsWithTheStream) {
  // Prefix 40 but only the 36-byte body arrives: it still decodes.
  const PushRequest push{hash_h(), seq({{0, ChunkRangeSet::all()}})};
  Bytes bytes = push.to_request_bytes();
  // 40 still fits a one-byte varint, so overwriting the old prefix of 36 moves nothing behind it.
  bytes[1] = 40;
  auto got = read_request(bytes, true);
  // The end of the stream completes the body four bytes early. Without it the reader would go on
  // waiting for them.
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(std::get<PushRequest>((*got)->request), push);
}

}  // namespace
}  // namespace corvane_blobs::protocol

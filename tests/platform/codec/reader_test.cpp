/*
 * Tests the bounds and failure rules of a reader that decodes primitive fields from a byte span.
 * Table rows pair raw bytes with the expected value or error, and a fresh reader is built for
 * each. Reads return a result instead of throwing, and a failed read leaves the position where it
 * was, which the later tests rely on when they go on with the same reader.
 */
#include "platform/codec/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace platform::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
enum class Width { U16, U32, U64 };

// Widens each result to 64 bits so that one table can cover all widths; an error passes through
// map() unchanged. The 64-bit case leaves the switch and needs no widening.
DecodeResult<std::uint64_t> read(Reader& r, Width w) {
  switch (w) {
    case Width::U16:
      return r.varint_u16().map([](auto v) { return std::uint64_t{v}; });
    case Width::U32:
      return r.varint_u32().map([](auto v) { return std::uint64_t{v}; });
    case Width::U64:
      break;
  }
  return r.varint_u64();
}

TEST(ReaderTest, VarintWidthLimits) {
  struct Case {
    Width width;
    Bytes bytes;
    std::optional<std::uint64_t> value;  // nothing: fails with `kind`
    DecodeKind kind = DecodeKind::VarintOverflow;
  };
  // Each byte carries 7 bits, lowest group first: ff ff 03 is 127 + 127 * 128 + 3 * 16384 = 65535,
  // while a last byte of 04 makes 81919, too big for 16 bits. The tenth byte of a 64-bit value has
  // room for bit 63 alone, so 01 passes and 02 overflows. Too many continuation bytes count as
  // overflow even if the extra groups are zero; running out of input sooner is an unexpected end.
  const Case cases[] = {
      {Width::U16, {0xff, 0xff, 0x03}, 65535},
      {Width::U16, {0xff, 0xff, 0x04}, std::nullopt},
      {Width::U16, {0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {Width::U16, {0x80, 0x00}, 0},  // non-minimal but within three bytes
      {Width::U16, {0xd1, 0x22}, 4433},
      {Width::U32, {0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffffu},
      {Width::U32, {0xff, 0xff, 0xff, 0xff, 0x10}, std::nullopt},
      {Width::U32, {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {Width::U64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~std::uint64_t{0}},
      {Width::U64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, std::nullopt},
      {Width::U64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {Width::U64, {}, std::nullopt, DecodeKind::UnexpectedEnd},
      {Width::U32, {0x80, 0x80}, std::nullopt, DecodeKind::UnexpectedEnd},
      {Width::U16, {0xff, 0xff}, std::nullopt, DecodeKind::UnexpectedEnd},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    auto got = read(r, c.width);
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    if (c.value) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.value);
      EXPECT_TRUE(r.at_end());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), c.kind);
      EXPECT_EQ(r.position(), 0u);  // a failed read consumes nothing
    }
  }
}

TEST(ReaderTest, ErrorTextsAreTheDecodersOwn) {
  struct Case {
    Bytes bytes;
    std::function<DecodeError(Reader&)> read;
    const char* text;
  };
  // The string {05, 'a'} claims five bytes and has one. Five continuation bytes already fill the
  // 32-bit limit, so that row reports a varint that does not terminate rather than the end of the
  // buffer. In c3 28 the first byte opens a two-byte UTF-8 sequence, but 28 is no continuation
  // byte.
  const Case cases[] = {
      {{}, [](Reader& r) { return r.u8().error(); }, "Hit the end of buffer, expected more data"},
      {{0x05, 'a'}, [](Reader& r) { return r.string().error(); }, "Hit the end of buffer, expected more data"},
      {{0x80, 0x80, 0x80, 0x80, 0x80},
       [](Reader& r) { return r.varint_u32().error(); },
       "Found a varint that didn't terminate. Is the usize too big for this platform?"},
      {{0x02, 0xc3, 0x28}, [](Reader& r) { return r.string().error(); }, "Tried to parse invalid utf-8"},
      {{0x02}, [](Reader& r) { return r.option_tag().error(); }, "Found an Option discriminant that wasn't 0 or 1"},
      {{0x02}, [](Reader& r) { return r.boolean().error(); }, "Found a bool that wasn't 0 or 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(c.read(r).message(), c.text);
  }
  EXPECT_EQ(DecodeError::invalid_value("unknown format tag 2").message(),
            "A decoded value failed its own check: unknown format tag 2");
}

TEST(ReaderTest, HugeCountsFailBeforeAnyAllocation) {
  // A length or count of 2^63 followed by three bytes: each read must refuse on the spot.
  const Bytes huge = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 1, 2, 3};
  Reader a(huge);
  EXPECT_EQ(a.byte_string().error().kind(), DecodeKind::UnexpectedEnd);
  Reader b(huge);
  EXPECT_EQ(b.string().error().kind(), DecodeKind::UnexpectedEnd);
  Reader c(huge);
  // The argument is the least number of bytes an entry can take, so a count is refused when the
  // remaining input could not hold that many entries. A caller can then reserve space for an
  // accepted count.
  EXPECT_EQ(c.count(1).error().kind(), DecodeKind::UnexpectedEnd);

  // Two 6-byte entries fit in 12 remaining bytes, three do not.
  Bytes two = {0x02};
  // One count byte plus 12 zero bytes for the entries.
  two.resize(13);
  EXPECT_EQ(Reader(two).count(6).value(), 2u);
  Bytes three = two;
  three[0] = 0x03;
  EXPECT_EQ(Reader(three).count(6).error().kind(), DecodeKind::UnexpectedEnd);
  // With an entry size of 0 there is nothing to divide the remaining bytes by, yet a count of zero
  // must still be read.
  EXPECT_EQ(Reader(Bytes{0x00}).count(0).value(), 0u);
}

TEST(ReaderTest, FixedBytesAndRestStayInsideTheSpan) {
  const Bytes data = {1, 2, 3, 4, 5};
  Reader r(data);
  EXPECT_EQ(r.bytes(6).error().kind(), DecodeKind::UnexpectedEnd);
  EXPECT_EQ(r.array<2>().value(), (std::array<std::uint8_t, 2>{1, 2}));
  // Only three bytes remain, so this fails and the next two lines confirm that the position did
  // not move.
  EXPECT_EQ(r.array<4>().error().kind(), DecodeKind::UnexpectedEnd);
  EXPECT_EQ(r.position(), 2u);
  EXPECT_EQ(r.remaining(), 3u);
  // Calling rest() does not advance the reader: it is used twice here and the same three bytes are
  // read again below.
  EXPECT_EQ(Bytes(r.rest().begin(), r.rest().end()), (Bytes{3, 4, 5}));
  EXPECT_EQ(r.bytes(3).value().size(), 3u);
  EXPECT_TRUE(r.at_end());
  // Reading nothing is valid even at the very end of the input.
  EXPECT_TRUE(r.bytes(0).has_value());
}

}  // namespace
}  // namespace platform::codec

/*
 * Checks the writer's exact varint bytes and then reads fields of every kind used here back
 * through the reader. Fields carry no type marks, so they must be read in the order they were
 * written.
 */
#include "platform/codec/writer.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/codec/reader.h"

namespace platform::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WriterTest, VarintsAreLeb128LeastSignificantGroupFirst) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // For 4433 = 34 * 128 + 81, the low group goes first with its continuation bit set, 81 + 128 =
  // d1, followed by 34 = 22 in hex.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {4433, {0xd1, 0x22}},
      {65535, {0xff, 0xff, 0x03}},
      {std::numeric_limits<std::uint32_t>::max(), {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {std::numeric_limits<std::uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Writer w;
    w.varint(c.value);
    EXPECT_EQ(w.buffer(), c.bytes) << c.value;
    EXPECT_EQ(varint_size(c.value), c.bytes.size()) << c.value;
    Reader r(w.buffer());
    EXPECT_EQ(r.varint_u64().value(), c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(WriterTest, EveryFieldKindReadsBack) {
  const Bytes key(32, 0xab);
  Writer w;
  w.enum_tag(0).bytes(key).option_tag(true).string("https://relay.example/").varint(2).boolean(false).u8(7).byte_string(
      Bytes{1, 2, 3});
  // Taking the buffer consumes the writer, hence the move.
  Bytes encoded = std::move(w).take();

  Reader r(encoded);
  EXPECT_EQ(r.enum_tag().value(), 0u);
  auto k = r.array<32>().value();
  EXPECT_EQ(Bytes(k.begin(), k.end()), key);
  EXPECT_TRUE(r.option_tag().value());
  EXPECT_EQ(r.string().value(), "https://relay.example/");
  // Reads the bare varint 2 as a count, which passes because six bytes still follow, enough for
  // two one-byte entries.
  EXPECT_EQ(r.count(1).value(), 2u);
  EXPECT_FALSE(r.boolean().value());
  EXPECT_EQ(r.u8().value(), 7);
  auto s = r.byte_string().value();
  EXPECT_EQ(Bytes(s.begin(), s.end()), (Bytes{1, 2, 3}));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.u8().error().kind(), DecodeKind::UnexpectedEnd);
}

}  // namespace
}  // namespace platform::codec

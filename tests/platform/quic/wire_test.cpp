/*
 * Checks the byte-level reader and writer beneath the QUIC codecs. WireWriter appends to a buffer
 * it is given, and WireReader walks a buffer with a cursor that moves when a read succeeds.
 */
#include "platform/quic/wire.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

TEST(QuicWire, VarintsRoundTripAtEveryLengthBoundary) {
  // Each pair straddles a change of length: 63 and 64 go from one byte to two, 16383 and 16384
  // from two to four, 2^30 - 1 and 2^30 from four to eight.
  const std::uint64_t values[] = {0, 63, 64, 16383, 16384, 1073741823, 1073741824, kMaxVarint};
  for (std::uint64_t v : values) {
    Bytes out;
    WireWriter w(out);
    w.varint(v);
    ASSERT_EQ(out.size(), varint_size(v)) << v;
    WireReader r(out);
    EXPECT_EQ(r.varint(), v);
    EXPECT_TRUE(r.empty());
  }
}

TEST(QuicWire, DecodesTheRfcSampleEncodings) {
  struct Case {
    Bytes bytes;
    std::uint64_t value;
  } cases[] = {
      {{0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}, 151288809941952652ull},
      {{0x9d, 0x7f, 0x3e, 0x7d}, 494878333},
      {{0x7b, 0xbd}, 15293},
      {{0x25}, 37},
      {{0x40, 0x25}, 37},  // non-minimal encodings are still valid varints
  };
  for (const Case& c : cases) {
    WireReader r(c.bytes);
    EXPECT_EQ(r.varint(), c.value);
  }
}

TEST(QuicWire, TruncatedReadsFailAndLeaveTheCursor) {
  const Bytes data = {0xc2, 0x19, 0x7c};
  WireReader r(data);
  // 0xc2 announces eight bytes and three are there.
  EXPECT_FALSE(r.varint());
  EXPECT_EQ(r.position(), 0u);
  EXPECT_FALSE(r.u32());
  EXPECT_FALSE(r.bytes(4));
  EXPECT_FALSE(r.bytes(~std::uint64_t{0}));
  // Reading the first two bytes, big-endian, shows that no failed read moved the cursor.
  EXPECT_EQ(r.u16(), 0xc219);
  EXPECT_EQ(r.remaining(), 1u);
}

TEST(QuicWire, FixedWidthVarintPatchesInPlace) {
  Bytes out;
  WireWriter w(out);
  w.varint_fixed(0, 4);
  // The value 1000 would fit two bytes, but the patch has to fill the four reserved ones.
  patch_varint(out, 0, 1000, 4);
  WireReader r(out);
  EXPECT_EQ(r.varint(), 1000u);
  EXPECT_TRUE(r.empty());
}

}  // namespace
}  // namespace platform::quic

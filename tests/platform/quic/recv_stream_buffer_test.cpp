#include "platform/quic/recv_stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace platform::quic {
namespace {

Bytes range(std::uint8_t from, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(from + i);
  return b;
}

TEST(QuicRecvStreamBuffer, ReassemblesOverlappingOutOfOrderData) {
  RecvStreamBuffer b;
  const Bytes all = range(0, 30);
  ASSERT_TRUE(b.insert(20, ByteSpan(all).subspan(20, 10), true));
  ASSERT_TRUE(b.insert(5, ByteSpan(all).subspan(5, 10), false));
  EXPECT_EQ(b.readable(), 0u);
  EXPECT_FALSE(b.readable_at_least(1));  // the FIN is known, but not what lies before it
  ASSERT_TRUE(b.insert(0, ByteSpan(all).subspan(0, 8), false));
  EXPECT_TRUE(b.readable_at_least(15));
  EXPECT_FALSE(b.readable_at_least(16));  // a gap at 15 .. 19
  ASSERT_TRUE(b.insert(12, ByteSpan(all).subspan(12, 10), false));  // overlaps both sides
  ASSERT_TRUE(b.insert(3, ByteSpan(all).subspan(3, 4), false));     // duplicate
  EXPECT_EQ(b.readable(), 30u);
  EXPECT_TRUE(b.readable_at_least(1000));  // fewer, but everything up to the FIN
  Bytes out;
  EXPECT_EQ(b.read(out, 7), 7u);
  EXPECT_EQ(b.read(out, 100), 23u);
  EXPECT_EQ(out, all);
  EXPECT_TRUE(b.finished());
  EXPECT_TRUE(b.readable_at_least(1));  // at the end: a read gives the end at once
  ASSERT_TRUE(b.insert(0, ByteSpan(all).subspan(0, 30), true));  // a late retransmission
  EXPECT_EQ(b.readable(), 0u);
}

// In-order frames share chunks up to a bound; reads of any size, partial ones included, copied at
// once or taken as whole chunks copied later, and gaps
// filled later must still give the bytes in order.
TEST(QuicRecvStreamBuffer, InOrderRunsReadBackWholeWithPartialReadsAndLateGaps) {
  const std::size_t total = 100000;
  Bytes all(total);
  for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  for (std::size_t frame : {std::size_t{1}, std::size_t{1150}, std::size_t{30000}}) {
    for (std::size_t max : {std::size_t{1}, std::size_t{999}, std::size_t{1} << 20}) {
      if (frame == 1 && max == 1) continue;  // same path as larger ones, just slow
      RecvStreamBuffer b;
      Bytes out;
      // Every third frame is held back and inserted after the others.
      std::vector<std::size_t> late;
      for (std::size_t at = 0, n = 0; at < total; at += frame, ++n) {
        const std::size_t len = std::min(frame, total - at);
        if (n % 3 == 1) {
          late.push_back(at);
          continue;
        }
        ASSERT_TRUE(b.insert(at, ByteSpan(all).subspan(at, len), at + len == total));
        b.read(out, max);
      }
      for (std::size_t at : late) {
        const std::size_t len = std::min(frame, total - at);
        ASSERT_TRUE(b.insert(at, ByteSpan(all).subspan(at, len), at + len == total));
        b.read(out, max);
      }
      while (b.read(out, max) > 0) {
      }
      EXPECT_TRUE(b.finished()) << frame << " " << max;
      EXPECT_EQ(out, all) << frame << " " << max;
    }
  }
}

// A long in-order stream read now and then in pieces that end inside chunks: spent chunks are
// reused for later data and a partly read chunk keeps its rest, so the bytes come back unchanged.
TEST(QuicRecvStreamBuffer, LongInOrderStreamReusesChunksAcrossPartialReads) {
  const std::size_t total = 700000, frame = 1150;
  Bytes all(total);
  for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>(i * 17 + (i >> 11));
  RecvStreamBuffer b;
  Bytes out;
  for (std::size_t at = 0, n = 0; at < total; at += frame, ++n) {
    const std::size_t len = std::min(frame, total - at);
    ASSERT_TRUE(b.insert(at, ByteSpan(all).subspan(at, len), at + len == total));
    // A duplicate of the previous frame changes nothing.
    if (at >= frame) {
      ASSERT_TRUE(b.insert(at - frame, ByteSpan(all).subspan(at - frame, frame), false));
    }
    if (n % 40 == 39) b.read(out, 70001);
  }
  while (b.read(out, 70001) > 0) {
  }
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(out, all);
}

// Exact-size reads straight into a caller's buffer (a decoder's 8-byte headers, 64-byte parents and
// 16 KiB groups), mixed with appending reads, while frames arrive out of order, duplicated and
// overlapping the partly read front chunk: the bytes come back in order, what is readable and held
// stays consistent, and nothing is left held at the end.
TEST(QuicRecvStreamBuffer, ExactReadsIntoABufferWhileFramesArriveInAnyOrder) {
  const std::size_t total = 400000;
  Bytes all(total);
  for (std::size_t i = 0; i < total; ++i) all[i] = static_cast<std::uint8_t>(i * 29 + (i >> 10));
  std::uint64_t state = 99;
  auto rnd = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  RecvStreamBuffer b;
  Bytes out;
  std::vector<std::pair<std::size_t, std::size_t>> frames;
  for (std::size_t at = 0; at < total;) {
    const std::size_t len = std::min<std::size_t>(1 + rnd(1400), total - at);
    frames.emplace_back(at, len);
    at += len;
  }
  const std::size_t sizes[] = {8, 64, 16384, 1, 70000, 300000};
  std::size_t next = 0, read_calls = 0;
  std::vector<RecvStreamBuffer::Piece> pieces;  // whole chunks of the last deferred read, copied since
  auto read_some = [&] {
    if (++read_calls % 7 == 0) return b.read(out, 1 + rnd(5000));
    if (read_calls % 3 == 0) {
      b.give_back(pieces);
      EXPECT_TRUE(pieces.empty());
      Bytes into(sizes[rnd(6)]);
      const std::size_t n = b.read_into_deferred(into, pieces);
      EXPECT_LE(n, into.size());
      for (const auto& p : pieces) {
        EXPECT_LE(p.at + p.size, n);
        std::copy_n(p.chunk.begin() + static_cast<std::ptrdiff_t>(p.from), p.size,
                    into.begin() + static_cast<std::ptrdiff_t>(p.at));
      }
      out.insert(out.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
      return n;
    }
    Bytes into(sizes[rnd(5)]);
    const std::size_t n = b.read_into(into);
    EXPECT_LE(n, into.size());
    out.insert(out.end(), into.begin(), into.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  };
  while (next < frames.size() || b.readable() > 0) {
    // Up to a few frames ahead, in a random order, some sent twice or with an older neighbour.
    for (int k = 0; k < 4 && next < frames.size(); ++k) {
      const std::size_t i = std::min(frames.size() - 1, next + rnd(3));
      const auto [at, len] = frames[i];
      ASSERT_TRUE(b.insert(at, ByteSpan(all).subspan(at, len), at + len == total));
      if (i > 0 && rnd(4) == 0) {
        const auto [pat, plen] = frames[i - 1];
        ASSERT_TRUE(b.insert(pat, ByteSpan(all).subspan(pat, plen + len), at + len == total));
      }
      while (next < frames.size() && b.read_offset() + b.readable() >= frames[next].first + frames[next].second) ++next;
    }
    ASSERT_LE(b.readable(), b.held());
    ASSERT_EQ(b.has_readable(), b.readable() > 0);
    read_some();
    ASSERT_EQ(out.size(), b.read_offset());
  }
  EXPECT_TRUE(b.finished());
  EXPECT_EQ(b.held(), 0u);
  EXPECT_EQ(out, all);
}

TEST(QuicRecvStreamBuffer, FinalSizeViolations) {
  const Bytes d = range(0, 10);
  struct Case {
    const char* name;
    std::uint64_t fin_at;  // first: data [0,10) with fin when fin_at == 10
    std::uint64_t offset;
    std::size_t len;
    bool fin;
  } cases[] = {
      {"data beyond final size", 10, 8, 4, false},
      {"final size changed", 10, 0, 5, true},
      {"fin below received data", 0, 0, 3, true},
  };
  for (const Case& c : cases) {
    RecvStreamBuffer b;
    ASSERT_TRUE(b.insert(0, d, c.fin_at == 10));
    auto r = b.insert(c.offset, Bytes(c.len, 1), c.fin);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, TransportErrorCode::FinalSizeError) << c.name;
  }
  RecvStreamBuffer b;
  ASSERT_TRUE(b.insert(0, d, false));
  EXPECT_FALSE(b.reset(5));
  EXPECT_TRUE(b.reset(12));
  EXPECT_FALSE(b.insert(12, Bytes(1, 1), false));
}

}  // namespace
}  // namespace platform::quic

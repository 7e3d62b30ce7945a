#include "platform/quic/send_stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform::quic {
namespace {

TEST(QuicSendStreamBuffer, LostChunksGoAgainExceptWhatWasAckedMeanwhile) {
  SendStreamBuffer s;
  Bytes data(100);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
  s.write(data);
  s.finish();
  auto a = s.emit(40, 1000);
  auto b = s.emit(40, 1000);
  auto c = s.emit(40, 1000);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->offset, 0u);
  EXPECT_EQ(c->offset, 80u);
  EXPECT_EQ(c->data.size(), 20u);
  EXPECT_TRUE(c->fin);
  EXPECT_FALSE(s.has_pending());
  // b (40..80) is lost, but 60..70 was acknowledged by a retransmission-free duplicate path.
  s.on_acked(60, 10, false);
  s.on_lost(40, 40, false);
  auto r1 = s.emit(100, 1000);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->offset, 40u);
  EXPECT_EQ(r1->data.size(), 20u);
  EXPECT_EQ(r1->data[0], 40);
  auto r2 = s.emit(100, 1000);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->offset, 70u);
  EXPECT_EQ(r2->data.size(), 10u);
  s.on_acked(0, 40, false);
  s.on_acked(40, 20, false);
  s.on_acked(70, 10, false);
  EXPECT_FALSE(s.all_acked());
  s.on_acked(80, 20, true);
  EXPECT_TRUE(s.all_acked());
}

TEST(QuicSendStreamBuffer, FlowControlLimitStopsEmissionAndBareFinGoesAlone) {
  SendStreamBuffer s;
  s.write(Bytes(50, 7));
  auto a = s.emit(100, 30);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data.size(), 30u);
  EXPECT_FALSE(s.emit(100, 30));
  auto b = s.emit(100, 50);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->fin);
  s.finish();
  auto f = s.emit(100, 50);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_TRUE(f->data.empty());
  EXPECT_EQ(f->offset, 50u);
  s.on_lost(50, 0, true);
  EXPECT_TRUE(s.has_pending());
}

TEST(QuicSendStreamBuffer, EmptyStreamIsAllAcknowledgedOnceItsFinIs) {
  SendStreamBuffer s;
  s.finish();
  auto f = s.emit(100, 0);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_FALSE(s.all_acked());
  s.on_acked(0, 0, true);
  EXPECT_TRUE(s.all_acked());
}

TEST(QuicSendStreamBuffer, RequeuedDataAckedByAnotherCopyIsNotSentFromReleasedMemory) {
  SendStreamBuffer s;
  s.write(Bytes(200000, 1));
  auto a = s.emit(100000, 1 << 20);
  ASSERT_TRUE(a);
  s.on_lost(0, 100000, false);  // a probe queues it again ...
  s.on_acked(0, 100000, false);  // ... and then the first copy is acknowledged; the prefix is released
  auto next = s.emit(1000, 1 << 20);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->offset, 100000u);
}

// A sender that keeps megabytes queued ahead while acknowledgements release the front in small steps
// (and a lost chunk goes again later): every chunk carries the bytes written at its offset.
TEST(QuicSendStreamBuffer, LongStreamWithSmallAcksKeepsEveryOffsetsBytes) {
  constexpr std::uint64_t kTotal = 12 << 20;
  Bytes stream(kTotal);
  for (std::uint64_t i = 0; i < kTotal; ++i) stream[i] = static_cast<std::uint8_t>((i * 7) % 251);
  auto carries_its_bytes = [&](const SendStreamBuffer::Chunk& c) {
    return std::equal(c.data.begin(), c.data.end(), stream.begin() + static_cast<std::ptrdiff_t>(c.offset));
  };
  SendStreamBuffer s;
  std::uint64_t written = 0;
  auto write_more = [&](std::uint64_t n) {
    s.write(ByteSpan(stream).subspan(written, n));
    written += n;
  };
  write_more(4 << 20);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lost;
  std::uint64_t chunks = 0;
  while (auto c = s.emit(1200, 1ull << 40)) {
    ASSERT_TRUE(carries_its_bytes(*c)) << c->offset;
    if (++chunks % 50 == 0 && lost.size() < 100) {
      lost.emplace_back(c->offset, c->data.size());
    } else {
      s.on_acked(c->offset, c->data.size(), false);
    }
    if (chunks % 500 == 0 && !lost.empty()) {  // the losses are found and queued again
      for (auto [off, len] : lost) s.on_lost(off, len, false);
      lost.clear();
    }
    if (written < kTotal && written - c->offset < (4u << 20)) write_more(1 << 20);
  }
  for (auto [off, len] : lost) s.on_lost(off, len, false);
  while (auto c = s.emit(1200, 1ull << 40)) {
    ASSERT_TRUE(carries_its_bytes(*c)) << c->offset;
    s.on_acked(c->offset, c->data.size(), false);
  }
  s.finish();
  auto fin = s.emit(1200, 1ull << 40);
  ASSERT_TRUE(fin && fin->fin);
  s.on_acked(fin->offset, 0, true);
  EXPECT_TRUE(s.all_acked());
  EXPECT_EQ(s.written(), kTotal);
}

// Random sizes, acknowledgements out of order and losses, against a byte-by-byte model: every chunk
// carries its bytes, nothing acknowledged goes out again, and everything ends acknowledged.
TEST(QuicSendStreamBuffer, RandomAcksAndLossesMatchAByteModel) {
  constexpr std::size_t kTotal = 300000;
  Bytes stream(kTotal);
  for (std::size_t i = 0; i < kTotal; ++i) stream[i] = static_cast<std::uint8_t>(i * 13 + (i >> 8));
  std::uint64_t state = 12345;
  auto rnd = [&](std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  SendStreamBuffer s;
  s.write(ByteSpan(stream).first(kTotal / 2));
  s.write(ByteSpan(stream).subspan(kTotal / 2));
  std::vector<bool> acked(kTotal, false);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> flight;
  for (int step = 0; step < 200000 && !s.all_acked_or_empty(); ++step) {
    if (flight.empty() || rnd(3) == 0) {
      auto c = s.emit(1 + rnd(1500), kTotal);
      if (c) {
        ASSERT_TRUE(std::equal(c->data.begin(), c->data.end(), stream.begin() + static_cast<std::ptrdiff_t>(c->offset)));
        for (std::size_t i = 0; i < c->data.size(); ++i) ASSERT_FALSE(acked[c->offset + i]) << c->offset + i;
        flight.emplace_back(c->offset, c->data.size());
        continue;
      }
      if (flight.empty()) break;
    }
    const std::size_t k = rnd(flight.size());
    const auto [off, len] = flight[k];
    flight.erase(flight.begin() + static_cast<std::ptrdiff_t>(k));
    if (rnd(5) == 0) {
      s.on_lost(off, len, false);
    } else {
      s.on_acked(off, len, false);
      for (std::uint64_t i = off; i < off + len; ++i) acked[i] = true;
    }
  }
  EXPECT_TRUE(std::all_of(acked.begin(), acked.end(), [](bool b) { return b; }));
  EXPECT_FALSE(s.has_pending());
}

}  // namespace
}  // namespace platform::quic

#include "platform/quic/send_stream_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace platform::quic {
namespace {

// The byte-model tests' random source and their chunks in flight: a seeded generator, which bytes
// the peer has acknowledged, and the ranges sent but neither acknowledged nor lost yet.
struct AckModel {
  std::uint64_t state;
  std::vector<bool> acked;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> flight;

  std::uint64_t rnd(std::uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  }
  // Settles a random range in flight: lost one time in five, acknowledged otherwise.
  void settle_one(SendStreamBuffer& s) {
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
};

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
  AckModel m{12345, std::vector<bool>(kTotal, false), {}};
  SendStreamBuffer s;
  s.write(ByteSpan(stream).first(kTotal / 2));
  s.write(ByteSpan(stream).subspan(kTotal / 2));
  for (int step = 0; step < 200000 && !s.all_acked_or_empty(); ++step) {
    if (m.flight.empty() || m.rnd(3) == 0) {
      auto c = s.emit(1 + m.rnd(1500), kTotal);
      if (c) {
        ASSERT_TRUE(std::equal(c->data.begin(), c->data.end(), stream.begin() + static_cast<std::ptrdiff_t>(c->offset)));
        for (std::size_t i = 0; i < c->data.size(); ++i) ASSERT_FALSE(m.acked[c->offset + i]) << c->offset + i;
        m.flight.emplace_back(c->offset, c->data.size());
        continue;
      }
      if (m.flight.empty()) break;
    }
    m.settle_one(s);
  }
  EXPECT_TRUE(std::all_of(m.acked.begin(), m.acked.end(), [](bool b) { return b; }));
  EXPECT_FALSE(s.has_pending());
}

// A shared write is sent from the writer's own buffer, and the buffer is held only while some of its
// bytes are unacknowledged; a run too short to be worth a segment is copied and holds nothing.
TEST(QuicSendStreamBuffer, SharedWritesAreSentFromTheWritersBufferUntilAcknowledged) {
  auto big = std::make_shared<const Bytes>(40000, 9);
  auto small = std::make_shared<const Bytes>(100, 4);
  SendStreamBuffer s;
  s.write(Bytes(10, 1));
  s.write_shared(big, ByteSpan(*big).subspan(5000, 30000));
  s.write_shared(small, *small);
  EXPECT_EQ(small.use_count(), 1);
  EXPECT_EQ(big.use_count(), 2);
  EXPECT_EQ(s.written(), 10u + 30000u + 100u);
  std::vector<SendStreamBuffer::Chunk> sent;
  while (auto c = s.emit(1200, 1 << 20)) sent.push_back(*c);
  ASSERT_GE(sent.size(), 3u);
  // The copied run ends its chunk; the shared run's chunks point into the writer's buffer.
  EXPECT_EQ(sent[0].data.size(), 10u);
  EXPECT_EQ(sent[1].offset, 10u);
  EXPECT_EQ(sent[1].data.data(), big->data() + 5000);
  std::uint64_t from_big = 0;
  for (const auto& c : sent) {
    const bool inside = c.data.data() >= big->data() && c.data.data() < big->data() + big->size();
    if (c.offset >= 10 && c.offset < 30010) {
      EXPECT_TRUE(inside) << c.offset;
      EXPECT_LE(c.offset + c.data.size(), 30010u) << "a chunk stays within its segment";
      from_big += c.data.size();
    }
  }
  EXPECT_EQ(from_big, 30000u);
  // Acknowledged out of order: the buffer goes only once the front reaches past all of it.
  for (std::size_t i = sent.size(); i-- > 1;) s.on_acked(sent[i].offset, sent[i].data.size(), false);
  EXPECT_EQ(big.use_count(), 2);
  s.on_acked(0, 10, false);
  EXPECT_EQ(big.use_count(), 1);
}

// Copied headers and shared runs interleaved (the shape of a verified export: a few bytes copied,
// then a chunk group shared, many times over), sent with random sizes, losses and out-of-order
// acknowledgements against a byte model: every chunk carries its bytes, nothing acknowledged goes
// again, and every shared buffer is released at the end.
TEST(QuicSendStreamBuffer, InterleavedCopiedAndSharedWritesMatchAByteModel) {
  AckModel m{777, {}, {}};
  auto rnd = [&m](std::uint64_t n) { return m.rnd(n); };
  Bytes model;
  std::vector<std::weak_ptr<const Bytes>> buffers;
  SendStreamBuffer s;
  auto write_some = [&] {
    Bytes header(1 + rnd(80));
    for (auto& b : header) b = static_cast<std::uint8_t>(rnd(256));
    s.write(header);
    model.insert(model.end(), header.begin(), header.end());
    // A group of up to 16 KiB, sometimes a slice of a larger buffer, sometimes below the copy size.
    Bytes group(1 + rnd(20000));
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = static_cast<std::uint8_t>(i * 31 + model.size());
    auto shared = std::make_shared<const Bytes>(std::move(group));
    const std::size_t from = rnd(shared->size());
    const ByteSpan run = ByteSpan(*shared).subspan(from, std::min<std::size_t>(shared->size() - from, 16384));
    s.write_shared(shared, run);
    model.insert(model.end(), run.begin(), run.end());
    buffers.push_back(shared);
  };
  for (int i = 0; i < 20; ++i) write_some();
  for (int step = 0; step < 400000; ++step) {
    if (model.size() < 600000 && rnd(40) == 0) write_some();
    m.acked.resize(model.size(), false);
    if (m.flight.empty() || rnd(3) == 0) {
      if (auto c = s.emit(1 + rnd(1500), 1ull << 40)) {
        ASSERT_TRUE(std::equal(c->data.begin(), c->data.end(), model.begin() + static_cast<std::ptrdiff_t>(c->offset)))
            << c->offset;
        for (std::size_t i = 0; i < c->data.size(); ++i) ASSERT_FALSE(m.acked[c->offset + i]) << c->offset + i;
        m.flight.emplace_back(c->offset, c->data.size());
        continue;
      }
      if (m.flight.empty()) {
        if (model.size() >= 600000) break;
        continue;
      }
    }
    m.settle_one(s);
  }
  ASSERT_GE(model.size(), 600000u);
  EXPECT_TRUE(std::all_of(m.acked.begin(), m.acked.end(), [](bool b) { return b; }));
  EXPECT_FALSE(s.has_pending());
  EXPECT_EQ(s.unacked(), 0u);
  EXPECT_TRUE(std::all_of(buffers.begin(), buffers.end(), [](const auto& w) { return w.expired(); }));
}

}  // namespace
}  // namespace platform::quic

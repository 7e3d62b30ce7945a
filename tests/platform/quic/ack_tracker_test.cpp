#include "platform/quic/ack_tracker.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
const Instant t0{};

TEST(QuicAckTracker, DelaysASingleAckElicitingPacketAndAcksTheSecondAtOnce) {
  AckTracker a(milliseconds(25), false);
  a.on_packet_received(0, true, Ecn::NotEct, t0);
  EXPECT_EQ(a.ack_deadline(), t0 + milliseconds(25));
  a.on_packet_received(1, true, Ecn::NotEct, t0 + milliseconds(1));
  EXPECT_EQ(a.ack_deadline(), t0);
  a.on_ack_sent();
  EXPECT_FALSE(a.ack_deadline());
  a.on_packet_received(2, false, Ecn::NotEct, t0);  // only an ACK: nothing owed
  EXPECT_FALSE(a.ack_deadline());
}

TEST(QuicAckTracker, GapsAckImmediatelyAndTheFrameDescribesThem) {
  AckTracker a(milliseconds(25), false);
  for (std::uint64_t pn : {0, 1, 2, 5, 6, 9}) a.on_packet_received(pn, pn != 9, pn == 6 ? Ecn::Ce : Ecn::Ect0, t0);
  EXPECT_EQ(a.ack_deadline(), t0);
  EXPECT_TRUE(a.is_duplicate(5));
  EXPECT_FALSE(a.is_duplicate(4));
  AckFrame f = a.build(t0 + milliseconds(8), 3);
  ASSERT_EQ(f.ranges.size(), 3u);
  EXPECT_EQ(f.ranges[0].largest, 9u);
  EXPECT_EQ(f.ranges[1].smallest, 5u);
  EXPECT_EQ(f.ranges[2].smallest, 0u);
  EXPECT_EQ(f.ack_delay, 8000u >> 3);
  ASSERT_TRUE(f.ecn);
  EXPECT_EQ(*f.ecn, (EcnCounts{5, 0, 1}));
  // Once the peer has our ACK of 9, older ranges are not repeated.
  a.on_ack_frame_acked(6);
  EXPECT_EQ(a.build(t0, 3).ranges.size(), 1u);
}

TEST(QuicAckTracker, WhilePacketsGoMissingAnAckOfSeveralIsSentTwice) {
  AckTracker a(milliseconds(5), false);
  auto sent = [&] {
    const bool due = (a.ack_deadline() && *a.ack_deadline() <= t0) || a.repeat_due();
    if (due) a.on_ack_sent();
    return due;
  };
  // No loss seen: one ACK for a batch.
  for (std::uint64_t pn : {0, 1, 2, 3}) a.on_packet_received(pn, true, Ecn::NotEct, t0);
  EXPECT_TRUE(sent());
  EXPECT_FALSE(sent());
  // A gap: the ACK of the batch goes out twice, the second time on its own.
  for (std::uint64_t pn : {5, 6, 7}) a.on_packet_received(pn, true, Ecn::NotEct, t0);
  EXPECT_TRUE(sent());
  EXPECT_TRUE(a.has_news());
  EXPECT_TRUE(sent());
  EXPECT_FALSE(sent());
  // Soon after, in order again: still repeated. A single packet is not.
  for (std::uint64_t pn : {8, 9}) a.on_packet_received(pn, true, Ecn::NotEct, t0);
  EXPECT_TRUE(sent());
  EXPECT_TRUE(sent());
  a.on_packet_received(10, true, Ecn::NotEct, t0);
  EXPECT_EQ(a.ack_deadline(), t0 + milliseconds(5));
  a.on_ack_sent();
  EXPECT_FALSE(sent());
  // Long after the last gap: one ACK per batch again.
  for (std::uint64_t pn = 11; pn < 400; ++pn) a.on_packet_received(pn, true, Ecn::NotEct, t0);
  EXPECT_TRUE(sent());
  EXPECT_FALSE(sent());
  // Initial and Handshake spaces acknowledge everything at once and never repeat.
  AckTracker h(milliseconds(0), true);
  for (std::uint64_t pn : {0, 2, 3}) h.on_packet_received(pn, true, Ecn::NotEct, t0);
  h.on_ack_sent();
  EXPECT_FALSE(h.ack_deadline());
}

}  // namespace
}  // namespace platform::quic

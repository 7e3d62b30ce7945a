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

}  // namespace
}  // namespace platform::quic

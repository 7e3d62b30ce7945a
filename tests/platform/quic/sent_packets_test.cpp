/*
 * Exercises the record of packets that are sent but not yet settled. Packets go in through
 * on_sent, and on_ack or detect_lost takes them out as acknowledged or lost, while the
 * RttEstimator passed alongside supplies the time threshold. The tests build packets with send()
 * and frames with ack(), on a clock that is plain arithmetic from sent_t0, so nothing sleeps.
 * State carries over between the calls of a test, so the order of its steps matters.
 */
#include "platform/quic/sent_packets.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
const Instant sent_t0{};

// Packet i leaves at sent_t0 + i * spacing, which fixes the RTT samples: with 1 ms spacing, packet
// 4 acknowledged at 100 ms gives 96 ms.
SentPackets send(std::uint64_t n, Duration spacing) {
  SentPackets s;
  for (std::uint64_t i = 0; i < n; ++i)
    s.on_sent(SentPacket{i, sent_t0 + spacing * static_cast<int>(i), 1200, true, true, {SentStreamData{0, i * 1000, 1000, false}}});
  return s;
}

// Ranges include both ends and are given highest first, as in {{8, 8}, {5, 6}}.
AckFrame ack(std::vector<AckRange> ranges) { return AckFrame{0, std::move(ranges), std::nullopt}; }

TEST(QuicSentPackets, PacketThresholdDeclaresLossAndTimeThresholdArmsTimer) {
  SentPackets s = send(6, milliseconds(1));
  RttEstimator rtt(milliseconds(333));
  auto out = s.on_ack(ack({{4, 4}}), {}, sent_t0 + milliseconds(100), rtt, milliseconds(25), true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->acked.size(), 1u);
  EXPECT_TRUE(out->rtt_sampled);
  EXPECT_EQ(rtt.smoothed(), milliseconds(96));
  // 0 and 1 are 3 or more below the largest acked; 2 and 3 wait for the time threshold.
  ASSERT_EQ(out->lost.size(), 2u);
  EXPECT_EQ(out->lost[0].pn, 0u);
  EXPECT_EQ(out->lost[1].pn, 1u);
  ASSERT_TRUE(s.loss_time());
  // The time threshold is 9/8 of the 96 ms RTT, so 108 ms, counted from the sending of packet 2 at
  // 2 ms.
  EXPECT_EQ(*s.loss_time(), sent_t0 + milliseconds(2) + milliseconds(108));
  auto late = s.detect_lost(*s.loss_time(), rtt);
  EXPECT_EQ(late.size(), 1u);  // packet 2; packet 3's deadline is 1 ms later
  // The previous call moved loss_time on to packet 3, at 111 ms, so it has to be read again here.
  EXPECT_EQ(s.detect_lost(*s.loss_time(), rtt).size(), 1u);
}

TEST(QuicSentPackets, AckOfUnsentPacketIsAProtocolViolation) {
  SentPackets s = send(2, milliseconds(1));
  RttEstimator rtt(milliseconds(333));
  // Numbers 0 and 1 were sent, so a range up to 2 claims a packet that never existed.
  auto out = s.on_ack(ack({{0, 2}}), {}, sent_t0, rtt, milliseconds(25), true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code, TransportErrorCode::ProtocolViolation);
}

TEST(QuicSentPackets, DuplicateAcksAcknowledgeOnce) {
  SentPackets s = send(3, milliseconds(1));
  RttEstimator rtt(milliseconds(333));
  auto first = s.on_ack(ack({{0, 2}}), {}, sent_t0 + milliseconds(50), rtt, milliseconds(25), true);
  auto again = s.on_ack(ack({{0, 2}}), {}, sent_t0 + milliseconds(60), rtt, milliseconds(25), true);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->acked.size(), 3u);
  EXPECT_TRUE(again->acked.empty());
  EXPECT_EQ(s.ack_eliciting_in_flight(), 0u);
}

// Acknowledgements that leave gaps, ranges that cover numbers already taken, and numbers sent after
// everything was settled: each packet leaves exactly once, in order.
TEST(QuicSentPackets, GapsAndOverlappingRangesTakeEachPacketOnce) {
  SentPackets s = send(10, milliseconds(1));
  RttEstimator rtt(milliseconds(333));
  auto first = s.on_ack(ack({{8, 8}, {5, 6}}), {}, sent_t0 + milliseconds(20), rtt, milliseconds(25), true);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->acked.size(), 3u);
  // Acknowledged packets come out in ascending order although the frame lists 8 first.
  EXPECT_EQ(first->acked.front().pn, 5u);
  std::vector<std::uint64_t> lost;
  for (const SentPacket& p : first->lost) lost.push_back(p.pn);
  EXPECT_EQ(lost, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));  // 3 or more below 8
  auto oldest = s.oldest_unacked(2);
  ASSERT_EQ(oldest.size(), 2u);
  // Packet 7 is one below 8 and 13 ms old, just short of the 13.5 ms time threshold (9/8 of 12
  // ms); 9 is above the largest acknowledged.
  EXPECT_EQ(oldest[0]->pn, 7u);
  EXPECT_EQ(oldest[1]->pn, 9u);
  auto all = s.on_ack(ack({{0, 9}}), {}, sent_t0 + milliseconds(30), rtt, milliseconds(25), true);
  ASSERT_TRUE(all);
  // Packets 0 to 4 already left as lost, so this range does not bring them back as acknowledged.
  ASSERT_EQ(all->acked.size(), 2u);
  EXPECT_EQ(all->acked[0].pn, 7u);
  EXPECT_EQ(all->acked[1].pn, 9u);
  EXPECT_EQ(s.ack_eliciting_in_flight(), 0u);
  for (std::uint64_t pn = 10; pn < 13; ++pn)
    s.on_sent(SentPacket{pn, sent_t0 + milliseconds(40), 1200, true, true, {}});
  auto later = s.on_ack(ack({{11, 12}, {0, 9}}), {}, sent_t0 + milliseconds(50), rtt, milliseconds(25), true);
  ASSERT_TRUE(later);
  ASSERT_EQ(later->acked.size(), 2u);
  EXPECT_EQ(later->acked[0].pn, 11u);
  EXPECT_EQ(s.oldest_unacked(5).size(), 1u);  // 10 waits for the time threshold
  EXPECT_EQ(s.discard_all().size(), 1u);
}

TEST(QuicSentPackets, LossesSpanningThreeProbeTimeoutsArePersistentCongestion) {
  SentPackets s = send(12, milliseconds(200));
  RttEstimator rtt(milliseconds(333));
  rtt.update(milliseconds(50), {}, milliseconds(25), true);
  auto out = s.on_ack(ack({{11, 11}}), {}, sent_t0 + milliseconds(2250), rtt, milliseconds(25), true);
  ASSERT_TRUE(out);
  // Packets 0 to 8 are lost by count, 9 and 10 by age: 450 ms and 250 ms against a threshold near
  // 56 ms.
  EXPECT_EQ(out->lost.size(), 11u);
  // The losses span 2000 ms, from packet 0 to packet 10, while three probe timeouts are at most 3
  // * (50 + 4 * 25 + 25) = 525 ms.
  EXPECT_TRUE(out->persistent_congestion);
}

}  // namespace
}  // namespace platform::quic

#include "platform/quic/congestion_controller.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
const Instant cc_t0{};

TEST(QuicCongestionController, SlowStartThenOneReductionPerRecoveryPeriod) {
  CongestionController cc(12000, 1200);
  EXPECT_EQ(cc.window(), 12000u);
  cc.on_packet_sent(12000, cc_t0);
  EXPECT_EQ(cc.available(), 0u);
  cc.on_packet_acked(12000, cc_t0, cc_t0 + milliseconds(50), milliseconds(50), false);
  EXPECT_EQ(cc.window(), 24000u);
  EXPECT_EQ(cc.bytes_in_flight(), 0u);

  cc.on_congestion_event(cc_t0 + milliseconds(10), cc_t0 + milliseconds(100));
  EXPECT_EQ(cc.window(), 16800u);  // beta 0.7
  // A second loss from the same flight does not reduce again.
  cc.on_congestion_event(cc_t0 + milliseconds(20), cc_t0 + milliseconds(110));
  EXPECT_EQ(cc.window(), 16800u);
  // Acks of packets sent before recovery began do not grow the window.
  cc.on_packet_sent(1200, cc_t0 + milliseconds(20));
  cc.on_packet_acked(1200, cc_t0 + milliseconds(20), cc_t0 + milliseconds(120), milliseconds(50), false);
  EXPECT_EQ(cc.window(), 16800u);
  cc.on_persistent_congestion();
  EXPECT_EQ(cc.window(), 2400u);
}

TEST(QuicCongestionController, CubicGrowthRecoversTowardsTheLastMaximum) {
  CongestionController cc(120000, 1200);
  cc.on_congestion_event(cc_t0, cc_t0);
  const std::uint64_t reduced = cc.window();
  EXPECT_EQ(reduced, 84000u);
  Instant now = cc_t0;
  // At a 100 ms RTT the cubic curve, not the Reno-friendly estimate, sets the pace.
  for (int round = 0; round < 400 && cc.window() < 120000; ++round) {
    now += milliseconds(100);
    const std::uint64_t w = cc.window();
    cc.on_packet_sent(w, now);
    cc.on_packet_acked(w, now, now + milliseconds(100), milliseconds(100), false);
  }
  EXPECT_GE(cc.window(), 120000u);
  // Cubic's plateau: the old maximum comes back after about K = cbrt(30 segments / 0.4) = 4.2 s.
  EXPECT_GT(now - cc_t0, milliseconds(3500));
  EXPECT_LT(now - cc_t0, milliseconds(4500));
}

TEST(QuicCongestionController, TheRenoFriendlyWindowGrowsAtRenosRateOnceBackAtThePriorWindow) {
  // A short round trip keeps the cubic curve far below (its plateau is seconds away): the window
  // follows the Reno-friendly estimate, about 0.53 datagrams per window acknowledged up to the
  // window the reduction began from, one datagram per window beyond it.
  CongestionController cc(60000, 1200);
  const Instant lost = cc_t0 + milliseconds(1);
  cc.on_congestion_event(cc_t0, lost);
  ASSERT_EQ(cc.window(), 42000u);
  const Instant now = lost + milliseconds(1);
  auto ack_one_window = [&] {
    const std::uint64_t w = cc.window();
    for (std::uint64_t acked = 0; acked < w; acked += 1200) {
      cc.on_packet_sent(1200, now);
      cc.on_packet_acked(1200, now, now, milliseconds(1), false);
    }
    return cc.window() - w;
  };
  int rounds = 0;
  while (cc.window() < 60000 && rounds < 100) {
    const std::uint64_t grown = ack_one_window();
    if (cc.window() < 59000) {  // (the round that crosses mixes both rates)
      EXPECT_GE(grown, 550u);
      EXPECT_LE(grown, 700u);
    }
    ++rounds;
  }
  EXPECT_GT(rounds, 20);
  for (int i = 0; i < 5; ++i) {
    const std::uint64_t grown = ack_one_window();
    EXPECT_GE(grown, 1100u);
    EXPECT_LE(grown, 1300u);
  }
}

TEST(QuicCongestionController, PacingSpreadsTheWindowOverTheRtt) {
  CongestionController cc(12000, 1200);
  Instant now = cc_t0;
  int at_once = 0;
  while (cc.next_send_time(now, milliseconds(100), 1200) == now && at_once < 100) ++at_once;
  EXPECT_EQ(at_once, 10);  // the initial burst
  const Instant next = cc.next_send_time(now, milliseconds(100), 1200);
  // 1.25 * 12000 bytes per 100 ms: one 1200-byte packet every 8 ms.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(next - now).count(), 8000);
  // After a pause the tokens stop at a quarter of this small window (but never under two
  // datagrams): it is spread over the round trip rather than sent as one burst again.
  now += milliseconds(100);
  at_once = 0;
  while (cc.next_send_time(now, milliseconds(100), 1200) == now && at_once < 100) ++at_once;
  EXPECT_EQ(at_once, 2);
}

}  // namespace
}  // namespace platform::quic

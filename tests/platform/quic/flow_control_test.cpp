/*
 * Feeds byte counts straight into the send credit and receive window, with no connection around
 * them. Limits are absolute totals, while consumption is reported in increments.
 */
#include "platform/quic/flow_control.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

TEST(QuicFlowControl, SendCreditOnlyGrowsAndReportsBlockedOncePerLimit) {
  SendCredit c(100);
  c.consume(100);
  EXPECT_EQ(c.take_blocked(), 100u);
  EXPECT_FALSE(c.take_blocked());
  EXPECT_FALSE(c.raise(50));
  EXPECT_TRUE(c.raise(150));
  EXPECT_EQ(c.available(), 50u);
  EXPECT_FALSE(c.take_blocked());
}

TEST(QuicFlowControl, ReceiveWindowRefusesExcessAndSlidesAfterAQuarterIsConsumed) {
  ReceiveWindow w(1000);
  EXPECT_TRUE(w.on_received(1000));
  auto over = w.on_received(1001);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, TransportErrorCode::FlowControlError);
  w.on_consumed(249);
  EXPECT_FALSE(w.take_update());
  // 249 + 1 = 250 consumed bytes reach a quarter of the 1000-byte window, so the new limit is 250
  // + 1000 = 1250.
  w.on_consumed(1);
  EXPECT_EQ(w.take_update(), 1250u);
  EXPECT_FALSE(w.take_update());  // once per quarter
  EXPECT_TRUE(w.on_received(1250));
  w.on_consumed(250);
  EXPECT_EQ(w.take_update(), 1500u);

  ReceiveWindow conn(100);
  // Unlike on_received, which takes a running total, this adds each amount: 60 + 41 = 101 exceeds
  // 100.
  EXPECT_TRUE(conn.on_received_bytes(60));
  EXPECT_FALSE(conn.on_received_bytes(41));
}

}  // namespace
}  // namespace platform::quic

#include "platform/quic/datagram_queue.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

TEST(QuicDatagramQueue, KeepsOrderAndDropsTheOldestBeyondTheBound) {
  DatagramQueue q(10);
  EXPECT_TRUE(q.push(Bytes(4, 1)));
  EXPECT_TRUE(q.push(Bytes(4, 2)));
  EXPECT_TRUE(q.push(Bytes(0)));  // an empty datagram is a datagram too
  EXPECT_EQ(q.bytes(), 8u);
  // 8 + 4 > 10: the oldest goes.
  EXPECT_TRUE(q.push(Bytes(4, 3)));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.pop(), Bytes(4, 2));
  EXPECT_EQ(q.pop(), Bytes());
  // A datagram larger than the whole bound is refused and leaves the queue alone.
  EXPECT_FALSE(q.push(Bytes(11, 4)));
  EXPECT_EQ(q.size(), 1u);
  // One that needs the whole bound empties it.
  EXPECT_TRUE(q.push(Bytes(10, 5)));
  EXPECT_EQ(q.dropped(), 2u);
  EXPECT_EQ(q.pop(), Bytes(10, 5));
  EXPECT_FALSE(q.pop());
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace platform::quic

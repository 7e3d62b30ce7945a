/*
 * Checks the simulated network that carries datagrams between made-up addresses under a seeded
 * random source. A datagram handed to send() waits until deliver_until() is called with a late
 * enough time, and the link conditions decide whether and when it arrives. Time is passed in by
 * the caller, so the tests run without waiting.
 */
#include "support/quic/sim_network.h"

#include <gtest/gtest.h>

namespace platform::quic::testing {
namespace {

using std::chrono::milliseconds;
using platform::quic::Bytes;
using platform::quic::Instant;

const SimAddress a{1, 1000}, b{2, 2000};

// Returns the first byte of each arrival, which is the send index as long as n stays within 256.
// The extra 1000 ms lets delayed datagrams arrive.
std::vector<std::uint8_t> run(std::uint64_t seed, LinkConditions c, int n) {
  SimNetwork net(seed);
  net.set_default(c);
  Instant now{};
  for (int i = 0; i < n; ++i) {
    const Bytes one = {static_cast<std::uint8_t>(i)};
    net.send(a, b, one, now);
    now += milliseconds(1);
  }
  std::vector<std::uint8_t> order;
  for (const SimDatagram& d : net.deliver_until(now + milliseconds(1000))) order.push_back(d.bytes[0]);
  return order;
}

TEST(QuicSimNetwork, ConditionsApplyDeterministically) {
  LinkConditions c;
  c.loss = 0.2;
  c.duplicate = 0.1;
  c.jitter = milliseconds(20);
  const auto first = run(7, c, 200);
  EXPECT_EQ(first, run(7, c, 200));
  EXPECT_NE(first, run(8, c, 200));
  EXPECT_FALSE(std::is_sorted(first.begin(), first.end()));  // jitter reorders
  // Roughly 20 % lost and 10 % duplicated.
  EXPECT_GT(first.size(), 140u);
  // About 200 * 0.8 * 1.1 = 176 arrivals are expected, so the bounds leave room for the seed.
  EXPECT_LT(first.size(), 200u);

  const auto clean = run(7, LinkConditions{}, 50);
  ASSERT_EQ(clean.size(), 50u);
  EXPECT_TRUE(std::is_sorted(clean.begin(), clean.end()));
}

TEST(QuicSimNetwork, DelayCutAndRebinding) {
  SimNetwork net(1);
  LinkConditions slow;
  slow.delay = milliseconds(50);
  net.set_link(a, b, slow);
  const Instant t0{};
  const Bytes x = {1};
  net.send(a, b, x, t0);
  EXPECT_EQ(net.next_delivery(), t0 + milliseconds(50));
  EXPECT_TRUE(net.deliver_until(t0 + milliseconds(49)).empty());
  // The datagram already in flight keeps its old source; the next one, still sent as a, arrives
  // from the new address.
  net.rebind(a, SimAddress{3, 3000});
  net.send(a, b, x, t0);
  auto got = net.deliver_until(t0 + milliseconds(50));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].from, a);
  EXPECT_EQ(got[1].from, (SimAddress{3, 3000}));
  LinkConditions cut;
  cut.cut = true;
  // Conditions belong to one direction, so this cuts b to a alone.
  net.set_link(b, a, cut);
  net.send(b, a, x, t0);
  EXPECT_FALSE(net.next_delivery());
  EXPECT_EQ(net.dropped(), 1u);
}

}  // namespace
}  // namespace platform::quic::testing

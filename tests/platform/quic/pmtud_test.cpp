#include "platform/quic/pmtud.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

using std::chrono::seconds;

// Runs a search against a path that carries datagrams up to `path_mtu`; returns the probes sent.
int search(Pmtud& m, std::uint64_t path_mtu, Instant now) {
  int probes = 0;
  while (auto size = m.probe_due(now)) {
    ++probes;
    m.on_probe_sent(*size);
    if (*size <= path_mtu) m.on_probe_acked(*size);
    else m.on_probe_lost(*size);
    if (probes > 100) break;
  }
  return probes;
}

TEST(QuicPmtud, SearchEndsWithinTheMinimumChangeBelowThePathMtu) {
  struct Case {
    std::uint64_t path_mtu;
    std::uint64_t peer_limit;
    std::uint64_t lowest, highest;  // where the search may end
  };
  for (const Case& c : {Case{9000, UINT64_MAX, 1452, 1452}, Case{1452, UINT64_MAX, 1452, 1452},
                        Case{1400, UINT64_MAX, 1381, 1400}, Case{1250, UINT64_MAX, 1231, 1250},
                        Case{1210, UINT64_MAX, 1200, 1210}, Case{1200, UINT64_MAX, 1200, 1200},
                        Case{9000, 1300, 1300, 1300}}) {
    SCOPED_TRACE(c.path_mtu);
    Pmtud m;
    m.set_peer_limit(c.peer_limit);
    const int probes = search(m, c.path_mtu, Instant{});
    EXPECT_EQ(m.state(), Pmtud::State::Complete);
    EXPECT_GE(m.current(), c.lowest);
    EXPECT_LE(m.current(), c.highest);
    // The top first, then halving: every size that fails is tried three times.
    EXPECT_LE(probes, 3 * 5 + 5);
  }
}

TEST(QuicPmtud, FinishedSearchStartsAgainAfterTheInterval) {
  Pmtud m;
  search(m, 1300, Instant{});
  const std::uint64_t found = m.current();
  ASSERT_EQ(m.next_timer(), Instant{} + seconds(600));
  EXPECT_FALSE(m.probe_due(Instant{} + seconds(599)));
  // The path got better meanwhile: the next search finds it.
  search(m, 1452, Instant{} + seconds(600));
  EXPECT_GT(m.current(), found);
  EXPECT_EQ(m.current(), 1452u);
}

TEST(QuicPmtud, LargePacketsLostInARowAreABlackHole) {
  Pmtud m;
  search(m, 1452, Instant{});
  ASSERT_EQ(m.current(), 1452u);
  const Instant t = Instant{} + seconds(5);
  // Congestion: losses, but large packets still get through in between.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(m.on_packet_lost(1452, t));
    EXPECT_FALSE(m.on_packet_lost(1452, t));
    m.on_packet_acked(1452);
  }
  // Small packets lost or acknowledged say nothing about the size.
  EXPECT_FALSE(m.on_packet_lost(1200, t));
  m.on_packet_acked(1000);
  EXPECT_FALSE(m.on_packet_lost(1452, t));
  EXPECT_FALSE(m.on_packet_lost(1452, t));
  EXPECT_TRUE(m.on_packet_lost(1452, t));
  EXPECT_EQ(m.current(), 1200u);
  EXPECT_EQ(m.state(), Pmtud::State::BlackHole);
  EXPECT_EQ(m.black_holes(), 1u);
  // Losses of what was in flight before the fall are not a second black hole.
  EXPECT_FALSE(m.on_packet_lost(1452, t));
  // The search resumes after the cooldown, from the base.
  EXPECT_FALSE(m.probe_due(t + seconds(59)));
  EXPECT_EQ(m.probe_due(t + seconds(60)), 1452u);
}

TEST(QuicPmtud, TimerThatFiredStartsTheSearchWithoutAProbeBeingAskedFor) {
  Pmtud m;
  search(m, 1452, Instant{});
  const Instant t = Instant{} + seconds(5);
  while (!m.on_packet_lost(1452, t)) {
  }
  ASSERT_EQ(m.next_timer(), t + seconds(60));
  m.on_timer(t + seconds(59));
  EXPECT_EQ(m.state(), Pmtud::State::BlackHole);
  // Taken when it fires, even if the caller may not send a probe then: it does not stay due.
  m.on_timer(t + seconds(60));
  EXPECT_EQ(m.state(), Pmtud::State::Searching);
  EXPECT_FALSE(m.next_timer());
  EXPECT_EQ(m.probe_due(t + seconds(70)), 1452u);
}

TEST(QuicPmtud, DisabledOrNoRoomAboveTheBaseNeverProbes) {
  Pmtud::Config off;
  off.enabled = false;
  Pmtud::Config flat;
  flat.upper_bound = 1200;
  for (const Pmtud::Config& c : {off, flat}) {
    Pmtud m(c);
    EXPECT_FALSE(m.probe_due(Instant{}));
    EXPECT_EQ(m.current(), 1200u);
    EXPECT_FALSE(m.on_packet_lost(1452, Instant{}));
  }
}

}  // namespace
}  // namespace platform::quic

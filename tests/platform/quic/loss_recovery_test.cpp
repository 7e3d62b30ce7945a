// Loss recovery and congestion control over the simulated network: goodput under steady random
// loss, one window reduction per loss episode, persistent congestion only for a dead path, and the
// probes a probe timeout sends.
#include <gtest/gtest.h>

#include "platform/quic/connection.h"
#include "support/quic/endpoint_pair.h"

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EndpointPair;
using testing::LinkConditions;

// The server sends a file of `bytes` to the client over a stream the client opened, as a file
// server does; the client reads as it arrives. `between` runs after every step (to change the link).
struct Download {
  EndpointPair& p;
  std::size_t bytes;
  std::uint64_t id = 0;
  std::optional<std::uint64_t> sid;
  std::size_t written = 0, got = 0;
  Bytes chunk = testing::pattern(1 << 20);
  Bytes buf;

  explicit Download(EndpointPair& pair, std::size_t n) : p(pair), bytes(n) {
    id = *p.client_conn().open_stream(true);
    p.client_conn().write(id, Bytes{'G'});
    p.client_conn().finish(id);
  }
  bool done() {
    if (!p.alive()) return true;
    if (!sid) sid = p.server_conn().accept_stream(true);
    while (sid && written < bytes && p.server_conn().send_buffered(*sid) < (4u << 20)) {
      const std::size_t n = std::min(chunk.size(), bytes - written);
      p.server_conn().write(*sid, ByteSpan(chunk.data(), n));
      written += n;
      if (written == bytes) p.server_conn().finish(*sid);
    }
    buf.clear();
    got += p.client_conn().read(id, buf, 1 << 22);
    return got == bytes && p.client_conn().read_finished(id);
  }
  bool run(Duration limit) {
    return p.run_until([&] { return done(); }, limit) && p.alive() && got == bytes;
  }
  PathStats sender() { return *p.server_conn().path_stats(0); }
};

LinkConditions link(Duration delay, double loss) {
  LinkConditions c;
  c.delay = delay;
  c.loss = loss;
  return c;
}

TEST(QuicLossRecovery, FivePercentRandomLossBothWaysKeepsTheTransferMoving) {
  // 2 ms round trip, 5% of datagrams lost in each direction (data and ACKs alike). A window of a
  // few datagrams is all Cubic keeps at this loss rate; what must not happen is the sender idling
  // in probe timeouts whenever the one ACK of a flight is lost.
  EndpointPair p(7);
  p.net.set_default(link(milliseconds(1), 0.05));
  ASSERT_TRUE(p.connect());
  Download d(p, 16u << 20);
  const Instant start = p.now;
  ASSERT_TRUE(d.run(seconds(120)));
  const PathStats s = d.sender();
  EXPECT_LT(p.now - start, seconds(9)) << "16 MiB took " << std::chrono::duration<double>(p.now - start).count() << " s";
  EXPECT_LT(s.probe_timeouts, 20u);
  EXPECT_EQ(s.persistent_congestions, 0u);
  EXPECT_GT(s.lost_packets, 300u);  // the link did lose what it should
  // Reductions are per loss episode, not per lost packet.
  EXPECT_LT(s.congestion_events, s.lost_packets);
}

TEST(QuicLossRecovery, ABurstOfLossesIsOneCongestionEventAndADeadPathIsPersistentCongestion) {
  struct Case {
    const char* name;
    Duration outage;
    std::uint64_t persistent;
  };
  // 20 ms round trip: a 15 ms outage drops most of a flight (one episode); one of 2 s outlasts
  // three probe timeouts (persistent congestion).
  for (const Case& c : {Case{"burst", milliseconds(15), 0}, Case{"dead", seconds(2), 1}}) {
    SCOPED_TRACE(c.name);
    EndpointPair p(11);
    p.net.set_default(link(milliseconds(10), 0));
    ASSERT_TRUE(p.connect());
    Download d(p, 256u << 20);
    auto pump = [&](Duration t) { p.run_until([&] { return d.done() && false; }, t); };
    pump(milliseconds(150));
    ASSERT_TRUE(p.alive());
    const PathStats before = d.sender();
    p.net.set_default(link(milliseconds(10), 1.0));
    pump(c.outage);
    p.net.set_default(link(milliseconds(10), 0));
    pump(seconds(3));
    ASSERT_TRUE(p.alive());
    const PathStats after = d.sender();
    EXPECT_GT(after.lost_packets, before.lost_packets + 10);
    EXPECT_EQ(after.congestion_events - before.congestion_events, 1u);
    EXPECT_EQ(after.persistent_congestions - before.persistent_congestions, c.persistent);
  }
}

TEST(QuicLossRecovery, AProbeTimeoutSendsTwoProbesWithNewDataWhileThereIsSome) {
  EndpointPair p(5);
  p.net.set_default(link(milliseconds(10), 0));
  ASSERT_TRUE(p.connect());
  Download d(p, 256u << 20);
  p.run_until([&] { return d.done() && false; }, milliseconds(100));
  ASSERT_TRUE(p.alive());
  // Everything the server sends from now on vanishes; count what it sends when its timer fires.
  LinkConditions cut = link(milliseconds(10), 0);
  cut.cut = true;
  p.net.set_link(p.server_addr, p.client_addrs.front(), cut);
  const std::uint64_t ptos = d.sender().probe_timeouts;
  ASSERT_TRUE(p.run_until([&] { return !p.alive() || (d.done(), d.sender().probe_timeouts > ptos); }));
  ASSERT_TRUE(p.alive());
  const Instant fired = p.now;
  int probes = 0;
  p.on_server_send = [&](const testing::SimDatagram& dg) { probes += dg.at == fired ? 1 : 0; };
  const std::uint64_t unsent = p.server_conn().send_buffered(*d.sid);
  p.step(fired + milliseconds(1));
  EXPECT_EQ(probes, 2);
  // The probes carried bytes never sent before (the likely loss is an ACK; the client has the old
  // ones), about two datagrams' worth.
  EXPECT_GT(unsent - p.server_conn().send_buffered(*d.sid), 2000u);
}

// How long the sender waits for an ACK that never comes (from some moment on the client's ACKs are
// all lost): with two or more ack-eliciting packets beyond the largest acknowledged the receiver holds
// none of its ACKs back, so the probe timeout leaves out the peer's max_ack_delay (ours: 5 ms); for a
// lone packet the receiver may be delaying its ACK and the timeout waits for it. On a round trip much
// shorter than that delay, waiting it out after every lost ACK at the end of a small window is what
// made a lossy transfer crawl.
TEST(QuicLossRecovery, AProbeTimeoutWaitsOutTheAckDelayOnlyForALonePacket) {
  struct Case {
    const char* name;
    std::size_t write;  // what the server writes once the ACKs stop coming
    bool waits_for_the_delay;
  };
  const Duration rtt = milliseconds(2), ack_delay = milliseconds(5);
  for (const Case& c : {Case{"a window of packets", 20000, false}, Case{"one small packet", 10, true}}) {
    SCOPED_TRACE(c.name);
    EndpointPair p(13);
    p.net.set_default(link(rtt / 2, 0));
    ASSERT_TRUE(p.connect());
    Download d(p, 0);
    p.run_until([&] { return d.done() && false; }, milliseconds(200));  // the handshake's extras are acked
    ASSERT_TRUE(p.alive() && d.sid);
    LinkConditions cut = link(rtt / 2, 0);
    cut.cut = true;
    p.net.set_link(p.client_addrs.front(), p.server_addr, cut);
    Instant last_sent{};
    p.on_server_send = [&](const testing::SimDatagram& dg) { last_sent = dg.at; };
    p.server_conn().write(*d.sid, testing::pattern(c.write));
    const std::uint64_t ptos = d.sender().probe_timeouts;
    Instant before = p.now;
    ASSERT_TRUE(p.run_until([&] {
      if (d.sender().probe_timeouts > ptos) return true;
      before = last_sent;  // the last send before the timer fired
      return !p.alive();
    }, seconds(2)));
    const Duration waited = p.now - before;
    // srtt + max(4 rttvar, 1 ms), and max_ack_delay on top of it when the ACK may be held back.
    if (c.waits_for_the_delay) {
      EXPECT_GE(waited, rtt + ack_delay);
    } else {
      EXPECT_GE(waited, rtt);
      EXPECT_LT(waited, rtt + ack_delay) << std::chrono::duration<double, std::milli>(waited).count() << " ms";
    }
  }
}

}  // namespace
}  // namespace platform::quic

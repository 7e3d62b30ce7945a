/*
 * Checks how a QUIC path copes when its peer's address changes, first on a bare Path and then
 * between a client and server on a simulated network. The bare tests pass in every time point
 * themselves and drive the sequence directly: migrate_to, start_validation, challenge_to_send,
 * then either on_response or validation_expired. The network tests change addresses underneath a
 * live connection and watch the server's path 0 until it follows, validates or falls back. In
 * both, the RTT sample and congestion window show whether recovery state survived.
 */
#include "platform/quic/path.h"

#include <gtest/gtest.h>

#include "platform/quic/packet_header.h"
#include "support/quic/endpoint_pair.h"

namespace platform::quic {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::EndpointPair;
using testing::pattern;
using testing::peer_of;
using testing::SimAddress;
using testing::SimDatagram;

const Path::Limits kLimits{milliseconds(333), 12000, 1200, true, {}};
const PeerAddress kOld = peer_of(SimAddress{0x0a000001, 5000});
// Differs from kOld in the port alone, while kOtherHost differs in the IP alone, so each case
// exercises one kind of change.
const PeerAddress kSamePortChanged = peer_of(SimAddress{0x0a000001, 6000});
const PeerAddress kOtherHost = peer_of(SimAddress{0x0b000001, 5000});

TEST(QuicPath, ValidationAnswersRevertsAndRestartsRecovery) {
  struct Case {
    const char* name;
    PeerAddress to;
    bool answered;
    bool expect_restart;   // RTT and congestion state start over
    PeerAddress expect_remote;
  };
  const Case cases[] = {
      {"port change answered keeps recovery", kSamePortChanged, true, false, kSamePortChanged},
      {"new host answered restarts recovery", kOtherHost, true, true, kOtherHost},
      {"unanswered falls back to the old address", kOtherHost, false, false, kOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant t0{};
    Path p(0, NetworkPath{kOld, std::nullopt}, true, kLimits, t0);
    // Recovery state must first differ from that of a new Path, or the checks at the end could not
    // tell a restart from state that was kept.
    p.rtt().update(milliseconds(40), {}, milliseconds(25), true);
    p.congestion().on_packet_acked(5000, t0, t0, milliseconds(40), false);
    const auto window = p.congestion().window();
    ASSERT_TRUE(p.migrate_to(c.to));
    EXPECT_FALSE(p.validated());
    // Nothing arrived from the new address yet: nothing may go there.
    EXPECT_EQ(p.amplification_allowance(), 0u);
    // Three times the 100 bytes received gives 300 to spend; sending 250 leaves 50.
    p.on_datagram_received(100);
    EXPECT_EQ(p.amplification_allowance(), 300u);
    p.on_datagram_sent(250);
    EXPECT_EQ(p.amplification_allowance(), 50u);

    // Challenges repeat every second and the attempt expires after three, hence the probes at 999
    // ms and 1 s, and at 2999 ms and 3 s below.
    p.start_validation(t0, seconds(1), seconds(3));
    auto first = p.challenge_to_send(t0);
    ASSERT_TRUE(first);
    EXPECT_FALSE(p.challenge_to_send(t0 + milliseconds(999)));
    auto second = p.challenge_to_send(t0 + seconds(1));
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);  // every repeat carries fresh data
    EXPECT_FALSE(p.on_response(ChallengeData{}));
    bool reverted = false;
    if (c.answered) {
      EXPECT_TRUE(p.on_response(*first));  // an answer to an older challenge counts as well
      EXPECT_TRUE(p.validated());
      // Ten seconds is well past the deadline, so a successful answer must have ended the attempt.
      EXPECT_FALSE(p.validation_expired(t0 + seconds(10), &reverted));
    } else {
      EXPECT_FALSE(p.validation_expired(t0 + milliseconds(2999), &reverted));
      EXPECT_TRUE(p.validation_expired(t0 + seconds(3), &reverted));
      EXPECT_TRUE(reverted);
      // The old address was validated before the move, so falling back to it needs no new
      // challenge.
      EXPECT_TRUE(p.validated());
    }
    EXPECT_EQ(p.network().remote, c.expect_remote);
    // In the unanswered case the host did change, yet the old address must end up with its old RTT
    // and window.
    EXPECT_EQ(p.rtt().has_sample(), !c.expect_restart);
    EXPECT_EQ(p.congestion().window() == window, !c.expect_restart);
    // UINT64_MAX stands for no limit, which holds again for a validated address however it was
    // reached.
    EXPECT_EQ(p.amplification_allowance(), UINT64_MAX);
  }
}

// migrate_to returns true when the new address still needs validation, and false when it is
// already known or unchanged.
TEST(QuicPath, AnAddressValidatedBeforeIsTakenBackWithoutAChallenge) {
  const Instant t0{};
  Path p(0, NetworkPath{kOld, std::nullopt}, true, kLimits, t0);
  ASSERT_TRUE(p.migrate_to(kSamePortChanged));
  p.start_validation(t0, seconds(1), seconds(3));
  auto c = p.challenge_to_send(t0);
  ASSERT_TRUE(c && p.on_response(*c));
  EXPECT_FALSE(p.migrate_to(kOld));  // flapping back: no validation needed
  EXPECT_TRUE(p.validated());
  EXPECT_FALSE(p.migrate_to(kOld));  // no change at all
}

// The destination connection id of a short-header datagram the server sent.
ConnectionId dcid_of(const Bytes& datagram) {
  Bytes copy = datagram;
  // A short header does not carry the length of its connection id, so the parser has to be told
  // it: 8 bytes here.
  auto h = parse_packet_header(copy, 8);
  return h ? h->dcid : ConnectionId{};
}

TEST(QuicMigration, NatRebindingIsFollowedAndKeepsCongestionState) {
  EndpointPair p(3);
  ASSERT_TRUE(p.connect());
  ASSERT_EQ(transfer(p, pattern(300000)), pattern(300000));
  // The reference is kept across the rebinding, so the later checks rely on the server updating
  // this same path.
  const Path& server_path = *p.server_conn().path(0);
  const auto window = server_path.congestion().window();
  const SimAddress rebound{0x0a000001, 40000};
  p.net.rebind(p.client_addrs.front(), rebound);
  p.add_client_address(rebound);  // the NAT forwards the new mapping back to the client
  const Bytes more = pattern(200000);
  EXPECT_EQ(transfer(p, more), more);
  // The transfer can complete before the challenge is answered, so the network runs on until
  // validation is done.
  EXPECT_TRUE(p.run_until([&] { return server_path.validated(); }));
  EXPECT_EQ(server_path.network().remote, peer_of(rebound));
  EXPECT_TRUE(server_path.rtt().has_sample());
  // The second transfer may itself move the window, so the check allows a drop to half rather than
  // asking for equality.
  EXPECT_GE(server_path.congestion().window(), window / 2);  // not restarted from 12,000
}

TEST(QuicMigration, ClientMigrationUsesFreshIdsAndRestartsCongestionState) {
  EndpointPair p(4);
  ASSERT_TRUE(p.connect());
  ASSERT_EQ(transfer(p, pattern(300000)), pattern(300000));
  const SimAddress moved{0x0b000007, 7000};
  std::vector<ConnectionId> to_old, to_new;
  // Installed after the first transfer, so to_old holds just the ids the server uses from here on.
  p.on_server_send = [&](const SimDatagram& d) {
    (d.to == moved ? to_new : to_old).push_back(dcid_of(d.bytes));
  };
  p.run_for(milliseconds(50));
  EXPECT_FALSE(p.server_conn().migrate(std::nullopt, p.now));  // only a client migrates
  p.client_moves_to(moved);
  ASSERT_TRUE(p.client_conn().migrate(peer_of(moved).ip, p.now));
  const Path& server_path = *p.server_conn().path(0);
  const auto before = server_path.congestion().window();
  // If the window had not grown past its starting value, a smaller one later would not prove a
  // restart.
  ASSERT_GT(before, 12000u);
  ASSERT_TRUE(p.run_until([&] { return server_path.network().remote == peer_of(moved) && server_path.validated(); }));
  // Must come before the next transfer, which could grow the window again.
  EXPECT_LT(server_path.congestion().window(), before);
  const Bytes more = pattern(200000);
  EXPECT_EQ(transfer(p, more), more);
  // With no datagrams to the new address the loop below would pass without comparing anything.
  ASSERT_FALSE(to_new.empty());
  for (const ConnectionId& id : to_new)
    for (const ConnectionId& old : to_old) EXPECT_FALSE(id == old) << "an id used towards the old address";
  EXPECT_TRUE(p.client_conn().path(0)->validated());
}

// Both counters are taken at the server, so they measure exactly what it received from and sent to
// the spoofed address.
TEST(QuicMigration, SpoofedSourceGetsAtMostThreeTimesItsBytesAndThePathComesBack) {
  EndpointPair p(5);
  ASSERT_TRUE(p.connect());
  ASSERT_EQ(transfer(p, pattern(100000)), pattern(100000));
  const SimAddress real = p.client_addrs.front();
  const SimAddress victim{0x0c000009, 9999};
  std::uint64_t to_victim = 0, from_victim = 0;
  p.on_server_send = [&](const SimDatagram& d) {
    if (d.to == victim) to_victim += d.bytes.size();
  };
  p.on_server_receive = [&](const SimDatagram& d) {
    if (d.from == victim) from_victim += d.bytes.size();
  };
  bool followed = false;
  // An on-path attacker rewrites the client's source for a moment; the victim never answers.
  p.net.rebind(real, victim);
  auto id = p.client_conn().open_stream(true);
  ASSERT_TRUE(id);
  const Bytes data = pattern(60000);
  p.client_conn().write(*id, data);
  p.client_conn().finish(*id);
  const Instant attack_end = p.now + milliseconds(15);
  while (p.now < attack_end) {
    p.step(attack_end);
    // Sampled after every step, because the server has returned to the real address by the time
    // the test checks the result.
    followed = followed || p.server_conn().path(0)->network().remote == peer_of(victim);
  }
  // Mapping the address to itself ends the rewriting.
  p.net.rebind(real, real);
  Bytes got;
  std::optional<std::uint64_t> sid;
  // Waits for both ends: the server has read through the end of the stream and the client has seen
  // everything acknowledged.
  ASSERT_TRUE(p.run_until([&] {
    if (!sid) sid = p.server_conn().accept_stream(true);
    if (sid) p.server_conn().read(*sid, got, 1 << 20);
    return sid && p.server_conn().read_finished(*sid) && p.client_conn().all_acked(*id);
  }));
  EXPECT_EQ(got, data);
  EXPECT_EQ(p.server_conn().path(0)->network().remote, peer_of(real));
  EXPECT_TRUE(p.server_conn().path(0)->validated());
  EXPECT_TRUE(followed);  // the server did follow the spoofed address for a while
  // Without this, a server that sent nothing to the spoofed address would satisfy the limit below
  // trivially.
  EXPECT_GT(to_victim, 0u);
  EXPECT_LE(to_victim, 3 * from_victim);
}

}  // namespace
}  // namespace platform::quic

#include "platform/quic/ecn_validator.h"

#include <gtest/gtest.h>

namespace platform::quic {
namespace {

using State = EcnValidator::State;

// Sends the ten testing packets marked; returns the validator waiting for their acknowledgement.
EcnValidator tested() {
  EcnValidator v;
  for (std::uint64_t i = 0; i < EcnValidator::kTestingPackets; ++i) {
    EXPECT_EQ(v.codepoint(), Ecn::Ect0);
    v.on_sent(true);
  }
  EXPECT_EQ(v.state(), State::Unknown);
  EXPECT_EQ(v.codepoint(), Ecn::NotEct);  // marking pauses until the marks are seen to arrive
  return v;
}

TEST(QuicEcnValidator, AcknowledgementsDecideWhetherThePathCarriesTheMarks) {
  struct Case {
    const char* name;
    std::optional<EcnCounts> counts;  // in the ACK newly acknowledging 4 marked packets
    State after;
    bool congestion;
  };
  for (const Case& c : {
           Case{"counts match", EcnCounts{4, 0, 0}, State::Capable, false},
           Case{"some arrived CE", EcnCounts{2, 0, 2}, State::Capable, true},
           Case{"peer counted more than acknowledged", EcnCounts{9, 0, 0}, State::Capable, false},
           Case{"no counts", std::nullopt, State::Failed, false},
           Case{"marks cleared on the way", EcnCounts{0, 0, 0}, State::Failed, false},
           Case{"rewritten to ECT(1)", EcnCounts{1, 3, 0}, State::Failed, false},
       }) {
    SCOPED_TRACE(c.name);
    EcnValidator v = tested();
    EXPECT_EQ(v.on_ack(2, c.counts, 4), c.congestion);
    EXPECT_EQ(v.state(), c.after);
    EXPECT_EQ(v.codepoint(), c.after == State::Capable ? Ecn::Ect0 : Ecn::NotEct);
  }
}

TEST(QuicEcnValidator, CountsAreTrackedPerSpaceAndOvertakenAcksAreIgnored) {
  EcnValidator v = tested();
  EXPECT_FALSE(v.on_ack(0, EcnCounts{2, 0, 0}, 2));  // Initial space
  EXPECT_FALSE(v.on_ack(2, EcnCounts{3, 0, 0}, 3));  // application space: its own counts
  EXPECT_EQ(v.state(), State::Capable);
  // An older ACK overtaken by a newer one reports lower counts: ignored, not a failure.
  EXPECT_FALSE(v.on_ack(2, EcnCounts{1, 0, 0}, 1));
  EXPECT_EQ(v.state(), State::Capable);
  // CE rises are congestion each time; an ACK of unmarked packets needs no counts.
  EXPECT_TRUE(v.on_ack(2, EcnCounts{3, 0, 1}, 1));
  EXPECT_FALSE(v.on_ack(2, std::nullopt, 0));
  EXPECT_EQ(v.state(), State::Capable);
  // Once failed, nothing more is reported and nothing is marked.
  EXPECT_FALSE(v.on_ack(2, EcnCounts{3, 0, 1}, 5));
  EXPECT_EQ(v.state(), State::Failed);
  EXPECT_FALSE(v.on_ack(2, EcnCounts{3, 0, 9}, 0));
  EXPECT_EQ(v.codepoint(), Ecn::NotEct);
}

TEST(QuicEcnValidator, LosingEveryTestingPacketGivesUpEcn) {
  EcnValidator partly = tested();
  partly.on_lost(9);
  EXPECT_EQ(partly.state(), State::Unknown);
  EXPECT_FALSE(partly.on_ack(2, EcnCounts{1, 0, 0}, 1));
  EXPECT_EQ(partly.state(), State::Capable);

  EcnValidator all = tested();
  all.on_lost(4);
  all.on_lost(6);
  EXPECT_EQ(all.state(), State::Failed);
  EXPECT_EQ(EcnValidator(false).codepoint(), Ecn::NotEct);
}

TEST(QuicEcnValidator, ProbeTimeoutEndsTheTestEarly) {
  // Nothing came back for the first marked packets: the probes go unmarked, and once the marked ones
  // are known lost ECN is given up.
  EcnValidator v;
  v.on_sent(true);
  v.on_sent(true);
  v.on_probe_timeout();
  EXPECT_EQ(v.state(), State::Unknown);
  EXPECT_EQ(v.codepoint(), Ecn::NotEct);
  v.on_sent(false);
  v.on_lost(2);
  EXPECT_EQ(v.state(), State::Failed);
  // Marks that do arrive after all still prove the path.
  EcnValidator late;
  late.on_sent(true);
  late.on_probe_timeout();
  EXPECT_FALSE(late.on_ack(0, EcnCounts{1, 0, 0}, 1));
  EXPECT_EQ(late.state(), State::Capable);
}

}  // namespace
}  // namespace platform::quic

#pragma once
// ECN on one path: whether to mark outgoing packets ECT(0), and whether the path and the peer really
// carry the marks, judged from the ECN counts in the peer's ACKs.
//
// A path starts by testing: its first kTestingPackets packets are marked, then marking pauses until
// an ACK proves the marks arrive; a probe timeout before that ends the test early, so a path that
// drops marked packets costs one probe timeout, not a stalled handshake (the path becomes capable and marks everything from then on). An
// ACK proves nothing, and ECN is given up for good, when it newly acknowledges marked packets but
// carries no counts, or when its ECT(0) and CE counts rose by less than the marked packets it newly
// acknowledges (something on the way clears or rewrites the marks). ECN is given up as well when
// every packet marked while testing was lost (marked packets may be what the path drops). Counts
// that went down come from an ACK that was overtaken by a newer one and are ignored.
//
// A rise of the CE count is a congestion signal, reported to the caller. Counts are kept per packet
// number space (an index the caller chooses, below kSpaces).

#include <array>
#include <cstdint>
#include <optional>

#include "platform/quic/ecn.h"
#include "platform/quic/frame.h"

namespace platform::quic {

class EcnValidator {
 public:
  enum class State : std::uint8_t { Testing, Unknown, Capable, Failed };
  static constexpr std::uint64_t kTestingPackets = 10;
  static constexpr std::size_t kSpaces = 3;

  // `enabled` false: never marks (as if failed).
  explicit EcnValidator(bool enabled = true) : state_(enabled ? State::Testing : State::Failed) {}

  State state() const noexcept { return state_; }
  // The codepoint for the next packet.
  Ecn codepoint() const noexcept {
    return state_ == State::Testing || state_ == State::Capable ? Ecn::Ect0 : Ecn::NotEct;
  }
  // A packet went out with `codepoint()` (marked or not).
  void on_sent(bool marked);
  // An ACK in `space` newly acknowledged packets, `marked` of them sent ECT(0). Returns true when its
  // CE count rose (the caller reacts as to a loss).
  bool on_ack(std::size_t space, const std::optional<EcnCounts>& counts, std::uint64_t marked);
  // `marked` packets sent ECT(0) were declared lost.
  void on_lost(std::uint64_t marked);
  // A probe timeout fired.
  void on_probe_timeout();

 private:
  State state_;
  std::uint64_t testing_sent_ = 0;
  std::uint64_t testing_lost_ = 0;
  std::array<EcnCounts, kSpaces> seen_{};
};

}  // namespace platform::quic

#pragma once
// The NAT-traversal state of a connection: the candidate addresses we advertise to the peer
// (ADD_ADDRESS / REMOVE_ADDRESS), the ones the peer advertised to us with the notices about them, and
// the round counter of the client's reach-out rounds (PUNCH_ME_NOW).
//
// Both sides advertise; only the client starts rounds. At most `limit` candidates are kept each way:
// further local ones are refused, further remote ones ignored, so a peer cannot grow our memory.
// The notice queue is bounded like the path events: an overflow drops the oldest notices and a
// Lagged notice saying how many were missed comes first.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/quic/frame.h"
#include "platform/quic/path_event.h"
#include "platform/quic/peer_address.h"

namespace platform::quic {

enum class NatTraversalError : std::uint8_t {
  TooManyAddresses,        // more local candidates than the limit
  NotAllowedForThisSide,   // only a client starts rounds
  NotNegotiated,           // the peer or we did not offer NAT traversal
  NotEnoughAddresses,      // no local or no remote candidate to pair: retry once there are
  FailedToEstablishPaths,  // no probe path could be opened: `path_error` says why; retry later
  ConnectionClosed,
};
struct NatTraversalFailure {
  NatTraversalError kind;
  std::optional<OpenPathError> path_error;
};
std::string_view to_string(NatTraversalError e);

struct CandidateNotice {
  enum class Kind : std::uint8_t { Added, Removed, Lagged };
  Kind kind = Kind::Added;
  PeerAddress address;
  std::uint64_t missed = 0;  // Lagged only
};

class NatCandidates {
 public:
  static constexpr std::size_t kNoticeCapacity = 64;
  NatCandidates() = default;
  explicit NatCandidates(std::size_t limit) : limit_(limit) {}

  std::vector<PeerAddress> local() const;
  // The frame that advertises `a`; none when it is advertised already. Error: TooManyAddresses.
  tl::expected<std::optional<AddAddressFrame>, NatTraversalError> add_local(const PeerAddress& a);
  // The frame that withdraws `a`; none when it was not advertised.
  std::optional<RemoveAddressFrame> remove_local(const PeerAddress& a);

  void on_add(const AddAddressFrame& f);
  void on_remove(const RemoveAddressFrame& f);
  // The peer's candidates by the sequence number it gave them, ascending.
  const std::map<std::uint64_t, PeerAddress>& remote() const noexcept { return remote_; }
  std::optional<CandidateNotice> poll_notice();
  bool has_notice() const noexcept { return missed_ > 0 || !notices_.empty(); }

  std::uint64_t start_round() { return ++round_; }
  std::uint64_t round() const noexcept { return round_; }

 private:
  void notice(CandidateNotice n);

  std::size_t limit_ = 0;
  std::map<std::uint64_t, PeerAddress> local_;
  std::uint64_t next_local_sequence_ = 0;
  std::map<std::uint64_t, PeerAddress> remote_;
  std::deque<CandidateNotice> notices_;
  std::uint64_t missed_ = 0;
  std::uint64_t round_ = 0;
};

}  // namespace platform::quic

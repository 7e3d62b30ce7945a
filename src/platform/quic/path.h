#pragma once
// One path of a connection: the network path it sends over and everything QUIC keeps per path —
// address validation (PATH_CHALLENGE / PATH_RESPONSE), the anti-amplification allowance towards an
// address that is not validated yet, the RTT estimate and the congestion controller, and the timers
// of its own (validation deadline, idle timeout, keep-alive).
//
// A single-path connection has path 0 only; a migration changes path 0's network path, a NAT
// rebinding its port. The connection owns its paths and drives them; nothing here sends or reads a
// clock.
//
// Validation: `start_validation` arms a challenge towards the path's current peer address; the
// connection sends `challenge_to_send` in a datagram padded to at least 1200 bytes (as far as the
// amplification allowance lets it), repeats a fresh challenge every probe interval, and gives up at
// the deadline (three probe timeouts, at least 3 × 2 × the initial RTT). Any PATH_RESPONSE carrying
// one of the outstanding challenges validates the path, whichever path it arrives on.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/quic/congestion_controller.h"
#include "platform/quic/connection_ids.h"
#include "platform/quic/ecn_validator.h"
#include "platform/quic/peer_address.h"
#include "platform/quic/pmtud.h"
#include "platform/quic/rtt_estimator.h"
#include "platform/quic/time.h"

namespace platform::quic {

enum class PathStatus : std::uint8_t { Available, Backup };

// Why a path was abandoned.
enum class PathAbandonReason : std::uint8_t {
  ApplicationClosed,
  ValidationFailed,
  TimedOut,
  UnusableAfterNetworkChange,
  RemoteAbandoned,
};

using ChallengeData = std::array<std::uint8_t, 8>;

// What a path measured, kept after it was abandoned until it is discarded.
struct PathStats {
  Duration rtt{};         // smoothed; the initial estimate until the first sample
  Duration min_rtt{};
  bool rtt_measured = false;
  std::uint64_t congestion_window = 0;
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t probe_timeouts = 0;          // PTOs that fired (each sends probes)
  std::uint64_t congestion_events = 0;       // window reductions: at most one per recovery period
  std::uint64_t persistent_congestions = 0;  // collapses of the window to its minimum
  std::uint64_t sent_bytes = 0;
  std::uint64_t received_bytes = 0;
};

class Path {
 public:
  struct Limits {
    Duration initial_rtt;
    std::uint64_t initial_window;
    std::uint64_t max_datagram_size;
    bool ecn = true;  // whether the path tries ECN at all
    Pmtud::Config mtu;
  };

  // `validated`: whether the peer's address is known to be its own (a client's dialled server, or a
  // server's client once the handshake proves it). `amplification_limited`: whether sending before
  // validation is bounded by three times what arrived (a server's paths).
  Path(PathId id, NetworkPath network, bool validated, Limits limits, Instant now, bool amplification_limited = true);

  PathId id() const noexcept { return id_; }
  // The network path as opened (or migrated to): where it sends to and from.
  const NetworkPath& network() const noexcept { return network_; }
  // The same with the local IP filled in, when the path was opened without one, from the local
  // address its latest packets arrived at: the address the path actually uses, which a change of the
  // local network can take away. Sending still leaves the source address to the socket.
  NetworkPath known_network() const {
    NetworkPath n = network_;
    if (!n.local_ip) n.local_ip = arrival_local_ip;
    return n;
  }
  std::optional<IpAddress> arrival_local_ip;
  // Where the path's latest packet came from (none before the first): a client that dialled a
  // stand-in address learns here which real address answers.
  std::optional<PeerAddress> arrival_remote;

  // --- Address validation and migration

  bool validated() const noexcept { return validated_; }
  // Marks the current peer address validated (the handshake did it, or it was validated before).
  void set_validated();
  // The peer now sends from `remote`. Returns true when that address still needs validation (the
  // caller then starts it); an address validated on this path before is taken back at once. The
  // previous address is kept to fall back to if the validation fails.
  bool migrate_to(const PeerAddress& remote);
  // The client moved to another local address: the server's address stays, but the path must be
  // validated again before it is trusted with a full window.
  void rebind_local(std::optional<IpAddress> local_ip);

  void start_validation(Instant now, Duration probe_interval, Duration timeout);
  bool validating() const noexcept { return validation_.has_value(); }
  // The challenge to send now, if one is due; it stays outstanding until the validation ends.
  std::optional<ChallengeData> challenge_to_send(Instant now);
  // A PATH_RESPONSE arrived; true when it answered one of this path's outstanding challenges (the
  // path is then validated; RTT and congestion state restart when the peer's IP changed).
  bool on_response(const ChallengeData& data);
  // Whether the validation ran out of time by `now`. Then it has stopped and, when the path had a
  // validated address before, the path went back to it (`reverted` tells which).
  bool validation_expired(Instant now, bool* reverted);
  std::optional<Instant> validation_deadline() const;
  // When the validation running now gives up (no later challenge counts).
  std::optional<Instant> validation_expiry() const {
    return validation_ ? std::optional<Instant>(validation_->deadline) : std::nullopt;
  }

  // Anti-amplification: bytes the path may still send before its peer address is validated (no
  // limit once it is).
  std::uint64_t amplification_allowance() const;
  void on_datagram_received(std::size_t bytes);
  void on_datagram_sent(std::size_t bytes);

  // --- Recovery and congestion control of this path

  RttEstimator& rtt() noexcept { return rtt_; }
  const RttEstimator& rtt() const noexcept { return rtt_; }
  CongestionController& congestion() noexcept { return cc_; }
  const CongestionController& congestion() const noexcept { return cc_; }
  std::uint32_t pto_count = 0;
  std::optional<Instant> pacing_until;
  EcnValidator ecn;  // whether this path carries ECN marks
  Pmtud mtu;         // the largest datagram this path carries

  // --- Status, idle timeout, keep-alive

  PathStatus status = PathStatus::Available;
  std::uint64_t status_sequence = 0;            // of the last status frame we sent for this path
  std::optional<PathStatus> remote_status;
  std::optional<std::uint64_t> remote_status_sequence;
  std::optional<Duration> idle_timeout;         // none: only the connection's idle timeout applies
  std::optional<Duration> keep_alive;
  Instant last_received;  // a packet arrived on it, or one it carried was acknowledged
  Instant last_ack_eliciting_sent;
  bool ping_pending = false;
  std::optional<ConnectionId> peer_dcid;        // our id the peer last sent to on this path
  // Address discovery: the address we last reported to the peer for this path (sending role), and
  // what the peer last reported for us with its sequence number (receiving role).
  std::optional<PeerAddress> observation_sent;
  std::optional<PeerAddress> observed;
  std::optional<std::uint64_t> observed_sequence;

  PathStats stats() const;
  PathStats& counters() noexcept { return stats_; }

  // --- Lifecycle: open, then abandoned (no more sending; its packets are still acknowledged), then
  // discarded (all state gone) three probe timeouts later.
  bool abandoned() const noexcept { return abandoned_.has_value(); }
  std::optional<PathAbandonReason> abandon_reason() const noexcept { return abandoned_; }
  void abandon(PathAbandonReason reason, Instant discard_at) {
    abandoned_ = reason;
    discard_at_ = discard_at;
    validation_.reset();
  }
  std::optional<Instant> discard_at() const noexcept { return discard_at_; }
  bool discarded() const noexcept { return discarded_; }
  void discard() { discarded_ = true; }
  // Established: validated at least once (reported once as an event).
  bool established_reported = false;

 private:
  void restart_recovery();

  struct Validation {
    std::vector<ChallengeData> outstanding;
    Instant next_send;
    Instant deadline;
    Duration interval;
  };

  PathId id_;
  NetworkPath network_;
  Limits limits_;
  bool validated_;
  std::vector<PeerAddress> validated_addresses_;   // recently validated peer addresses of this path
  std::optional<NetworkPath> fallback_;            // the last validated network path
  bool ip_changed_ = false;                        // since the last validated address
  std::optional<Validation> validation_;
  std::uint64_t amp_received_ = 0;
  std::uint64_t amp_sent_ = 0;
  RttEstimator rtt_;
  CongestionController cc_;
  PathStats stats_;
  bool amplification_limited_;
  std::optional<PathAbandonReason> abandoned_;
  std::optional<Instant> discard_at_;
  bool discarded_ = false;
};

}  // namespace platform::quic

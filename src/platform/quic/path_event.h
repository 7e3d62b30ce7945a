#pragma once
// What a multipath connection reports about its paths, and the errors of its path operations.
//
// Events come out of `Connection::poll_path_event` in order. The queue is bounded: when its owner
// falls behind, the oldest events are dropped and a `Lagged` event saying how many were missed comes
// first; missed events are never replayed.

#include <cstdint>
#include <string_view>

#include "platform/quic/path.h"

namespace platform::quic {

struct PathEvent {
  enum class Kind : std::uint8_t {
    Established,   // a path other than 0 was validated and carries traffic
    Abandoned,     // `reason`; its stats stay readable until Discarded
    Discarded,     // all state gone; `stats` are its final figures
    RemoteStatus,  // the peer set `status` for the path
    ObservedAddr,  // the peer observed `address` for us on the path
    Lagged,        // `missed` events were dropped before this one
  };
  Kind kind = Kind::Established;
  PathId path = 0;
  PathAbandonReason reason = PathAbandonReason::ApplicationClosed;
  PathStats stats;
  PathStatus status = PathStatus::Available;
  PeerAddress address;
  std::uint64_t missed = 0;
};

std::string_view to_string(PathAbandonReason reason);

enum class OpenPathError : std::uint8_t {
  PathIdLimitReached,      // the peer allows no further path id yet: retry later
  ConnectionIdsExhausted,  // no spare connection id for the next path id yet: retry later
  MultipathNotNegotiated,
  ServerMayNotOpen,        // only a client opens paths
  InvalidRemote,           // unspecified address or port 0
  ValidationFailed,
};
// The refusals that go away by themselves (the peer raises its limit or sends ids).
constexpr bool is_retryable(OpenPathError e) {
  return e == OpenPathError::PathIdLimitReached || e == OpenPathError::ConnectionIdsExhausted;
}
std::string_view to_string(OpenPathError e);

enum class ClosePathError : std::uint8_t { NotNegotiated, AlreadyClosed, LastOpenPath };
std::string_view to_string(ClosePathError e);

// A path operation on a path that is not open (never opened, abandoned or discarded).
enum class PathError : std::uint8_t { Closed };
std::string_view to_string(PathError e);

}  // namespace platform::quic

/*
 * Maps path abandon reasons and path errors to fixed English phrases, one switch per enum; the
 * returned views point at string literals, so they stay valid for the whole run.
 */
#include "platform/quic/path_event.h"

namespace platform::quic {

std::string_view to_string(PathAbandonReason reason) {
  // Without a default label, compilers can warn when a new enumerator has no case here.
  switch (reason) {
    case PathAbandonReason::ApplicationClosed: return "application closed";
    case PathAbandonReason::ValidationFailed: return "validation failed";
    case PathAbandonReason::TimedOut: return "timed out";
    case PathAbandonReason::UnusableAfterNetworkChange: return "unusable after network change";
    case PathAbandonReason::RemoteAbandoned: return "remote abandoned";
  }
  // Reached only by a value outside the listed cases, such as one cast from an integer.
  return "unknown";
}

std::string_view to_string(OpenPathError e) {
  switch (e) {
    case OpenPathError::PathIdLimitReached: return "path id limit reached";
    case OpenPathError::ConnectionIdsExhausted: return "remote connection ids exhausted";
    case OpenPathError::MultipathNotNegotiated: return "multipath not negotiated";
    case OpenPathError::ServerMayNotOpen: return "server may not open paths";
    case OpenPathError::InvalidRemote: return "invalid remote address";
    // Same text as the abandon reason of that name, so the phrase alone doesn't tell which enum it
    // came from.
    case OpenPathError::ValidationFailed: return "validation failed";
  }
  return "unknown";
}

std::string_view to_string(ClosePathError e) {
  switch (e) {
    case ClosePathError::NotNegotiated: return "multipath not negotiated";
    case ClosePathError::AlreadyClosed: return "path already closed";
    case ClosePathError::LastOpenPath: return "last open path";
  }
  return "unknown";
}

std::string_view to_string(PathError e) {
  switch (e) {
    case PathError::Closed: return "path closed";
  }
  return "unknown";
}

}  // namespace platform::quic

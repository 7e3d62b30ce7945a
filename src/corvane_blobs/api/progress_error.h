#pragma once
// `ProgressError`: how a provider's event consumer refuses or fails a request.
//   Limit       "limit"       (refused for a limit; stream and connection code 2)
//   Permission  "permission"  (refused, or the event kind is disabled; code 1)
//   Internal    "ProgressError::Internal", transparent: reports show its cause (the event channel's
//               `RpcError`) in its place (code 3)
// The place where it was made is recorded only with location capture on.

#include <cstdint>
#include <string>

#include "corvane_blobs/api/rpc_error.h"
#include "platform/error/error.h"

namespace corvane_blobs::api {

enum class ProgressErrorKind { Limit, Permission, Internal };

class ProgressError : public platform::error::KindedError<ProgressErrorKind> {
 public:
  using Location = platform::error::Location;

  static ProgressError limit(Location where = Location::current());
  static ProgressError permission(Location where = Location::current());
  static ProgressError internal(RpcError source, Location where = Location::current());

  // The QUIC application error code that a refusal of this kind closes a stream or connection with.
  std::uint64_t code() const noexcept;

  // The alternate debug form: "Limit { meta: None }", "Internal { source: Send, meta: None }".
  std::string debug() const;

 private:
  ProgressError(ProgressErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
};

// `Internal` from a failure of the event channel.
inline ProgressError progress_error_internal(RpcError source,
                                             platform::error::Location where = platform::error::Location::current()) {
  return ProgressError::internal(std::move(source), where);
}

}  // namespace corvane_blobs::api

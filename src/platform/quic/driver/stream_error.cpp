/*
 * Builds each kind of stream failure with its message and, where there is one, the peer's code or
 * the connection's error, so a caller can branch on the kind and still log the reason.
 */
#include "platform/quic/driver/stream_error.h"

#include <string>

namespace platform::quic::driver {

StreamError StreamError::stopped(std::uint64_t code) {
  return StreamError(StreamErrorKind::Stopped, "stopped by peer: code " + std::to_string(code), code);
}
StreamError StreamError::reset(std::uint64_t code) {
  return StreamError(StreamErrorKind::Reset, "reset by peer: code " + std::to_string(code), code);
}
StreamError StreamError::connection_lost(const ConnectionError& cause) {
  StreamError e(StreamErrorKind::ConnectionLost, "connection lost", std::nullopt);
  // Chained as the cause rather than folded into the message, so connection_error() can find it
  // again.
  e.set_cause(cause);
  return e;
}
StreamError StreamError::closed_stream() {
  return StreamError(StreamErrorKind::ClosedStream, "closed stream", std::nullopt);
}
StreamError StreamError::too_long(std::size_t limit) {
  return StreamError(StreamErrorKind::TooLong, "stream longer than " + std::to_string(limit) + " bytes", std::nullopt);
}

}  // namespace platform::quic::driver

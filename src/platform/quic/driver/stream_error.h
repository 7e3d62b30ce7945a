#pragma once
// Why a stream operation failed.

#include <cstdint>
#include <optional>

#include "platform/error/error.h"
#include "platform/quic/driver/connection_error.h"

namespace platform::quic::driver {

enum class StreamErrorKind : std::uint8_t {
  Stopped,         // write: the peer asked us to stop sending (code)
  Reset,           // read: the peer reset its sending half (code)
  ConnectionLost,  // the connection ended; the cause is its ConnectionError
  ClosedStream,    // the stream half was already finished, reset or stopped by us
  TooLong,         // read_to_end: more data than the limit
};

class StreamError : public error::KindedError<StreamErrorKind> {
 public:
  static StreamError stopped(std::uint64_t code);
  static StreamError reset(std::uint64_t code);
  static StreamError connection_lost(const ConnectionError& cause);
  static StreamError closed_stream();
  static StreamError too_long(std::size_t limit);

  // The peer's application code (Stopped, Reset).
  std::optional<std::uint64_t> code() const noexcept { return code_; }
  // The connection's end (ConnectionLost).
  const ConnectionError* connection_error() const noexcept { return error::find_in_chain<ConnectionError>(*this); }

 private:
  StreamError(StreamErrorKind kind, std::string message, std::optional<std::uint64_t> code)
      : KindedError(kind, std::move(message)), code_(code) {}
  std::optional<std::uint64_t> code_;
};

}  // namespace platform::quic::driver

#pragma once
// The connection-wide part of HTTP/3 over one QUIC connection: our control stream with our settings,
// and the peer's unidirectional streams (its control stream is checked; its header-compression
// streams carry nothing for a table of capacity 0 and are drained). Request streams are the caller's.

#include <cstdint>
#include <map>
#include <optional>

#include "h3_stream.h"
#include "platform/quic/connection.h"

namespace quic_interop {

class H3Connection {
 public:
  explicit H3Connection(platform::quic::Side side) : side_(side) {}

  // Call on every turn once the connection is established. Errors: the peer's violations
  // (StreamCreationError for a second stream of a critical type or a push we never allowed,
  // ClosedCriticalStream when one of them ends, the control stream's errors); the caller closes the
  // connection with the code.
  tl::expected<void, H3Error> poll(platform::quic::Connection& c);

  const std::optional<Settings>& peer_settings() const noexcept;

 private:
  struct PeerStream {
    StreamTypeReader type;
    ControlStreamReader control;
  };
  platform::quic::Side side_;
  std::optional<std::uint64_t> control_;
  std::map<std::uint64_t, PeerStream> peer_;
  std::map<std::uint64_t, std::uint64_t> critical_;  // stream type -> the peer's stream of that type
  std::optional<std::uint64_t> peer_control_;
  Bytes buffer_;
};

}  // namespace quic_interop

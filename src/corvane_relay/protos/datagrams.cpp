/*
 * Splits a datagram payload into a small fixed head and a slice of the remaining bytes, and
 * renders the result as text without its contents.
 */
#include "corvane_relay/protos/datagrams.h"

#include "platform/text/debug_text.h"

namespace corvane_relay::protos {

platform::error::Result<Datagrams, RelayFrameError> Datagrams::from_bytes(platform::codec::SharedBytes bytes,
                                                                          bool is_batch) {
  // One ECN byte, plus two segment size bytes for a batch. Checking the head first keeps the
  // indexing below in bounds.
  const std::size_t head = is_batch ? 3 : 1;
  if (bytes.size() < head) return platform::error::unexpected(RelayFrameError::invalid_frame());
  Datagrams d;
  d.ecn = bytes[0] & 0x03;
  if (is_batch) {
    // Bytes 0x04 0xb0 give 1024 + 176 = 1200.
    const auto size = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    if (size != 0) d.segment_size = size;
  }
  d.contents = bytes.slice_from(head);
  return d;
}

std::string Datagrams::debug() const {
  std::optional<std::string> e, s;
  if (ecn != 0) e = std::to_string(ecn);
  if (segment_size) s = std::to_string(*segment_size);
  return platform::text::DebugStruct("Datagrams")
      .field("ecn", platform::text::debug_option(e))
      .field("segment_size", platform::text::debug_option(s))
      .finish_non_exhaustive();
}

}  // namespace corvane_relay::protos

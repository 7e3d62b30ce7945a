#pragma once
// `Datagrams`: what one relay datagram frame carries, in both directions.
//
//   ecn           the IP ECN codepoint, 2 bits (0 Not-ECT, 1 ECT(1), 2 ECT(0), 3 CE)
//   segment_size  absent: `contents` is one datagram; present (never 0): datagrams of that size packed
//                 one after the other, the last possibly shorter
//   contents      the bytes; on receipt a slice of the received message, never a copy
//
// The debug text never shows the contents.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane_relay/protos/relay_frame_error.h"
#include "platform/codec/shared_bytes.h"
#include "platform/error/error.h"

namespace corvane_relay::protos {

struct Datagrams {
  std::uint8_t ecn = 0;
  std::optional<std::uint16_t> segment_size;
  platform::codec::SharedBytes contents;

  // Reads what follows the endpoint id of a datagram frame: the ECN byte (its two low bits), for a
  // batch the big-endian segment size (0 is absent), and the rest, possibly empty, as the contents
  // (a slice of `bytes`). InvalidFrame when the ECN byte or the segment size is missing.
  static platform::error::Result<Datagrams, RelayFrameError> from_bytes(platform::codec::SharedBytes bytes,
                                                                        bool is_batch);

  // "Datagrams { ecn: Some(2), segment_size: None, .. }" (ecn None for Not-ECT).
  std::string debug() const;

  friend bool operator==(const Datagrams&, const Datagrams&) = default;
};

}  // namespace corvane_relay::protos

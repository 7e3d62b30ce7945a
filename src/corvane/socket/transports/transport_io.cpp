/*
 * Renders a relay datagram's ECN and segment size as debug text, each as an optional that may be
 * unset, and marks the contents as left out.
 */
#include "corvane/socket/transports/transport_io.h"

#include "platform/text/debug_text.h"

namespace corvane::socket::transports {

std::string Datagrams::debug() const {
  std::optional<std::string> e, s;
  if (ecn) e = std::to_string(*ecn);
  if (segment_size) s = std::to_string(*segment_size);
  return platform::text::DebugStruct("Datagrams")
      .field("ecn", platform::text::debug_option(e))
      .field("segment_size", platform::text::debug_option(s))
      .finish_non_exhaustive();
}

}  // namespace corvane::socket::transports

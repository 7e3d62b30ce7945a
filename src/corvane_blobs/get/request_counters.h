#pragma once
// The byte counts of one blob request, as both ends keep them.

#include <cstdint>
#include <string>

namespace corvane_blobs::get {

struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;
  std::uint64_t other_bytes_written = 0;
  std::uint64_t payload_bytes_read = 0;   // data bytes of verified chunk groups
  std::uint64_t other_bytes_read = 0;     // size headers and parent pairs

  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;

  // "RequestCounters { payload_bytes_written: 0, other_bytes_written: 0, ... }".
  std::string debug() const {
    return "RequestCounters { payload_bytes_written: " + std::to_string(payload_bytes_written) +
           ", other_bytes_written: " + std::to_string(other_bytes_written) +
           ", payload_bytes_read: " + std::to_string(payload_bytes_read) +
           ", other_bytes_read: " + std::to_string(other_bytes_read) + " }";
  }
};

}  // namespace corvane_blobs::get

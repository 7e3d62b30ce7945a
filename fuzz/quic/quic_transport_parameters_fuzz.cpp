// Decodes transport parameters as either side; what decodes must re-encode to parameters that
// decode to the same values.
#include <cstddef>
#include <cstdint>

#include "platform/error/assert.h"
#include "platform/quic/transport_parameters.h"

using namespace platform::quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (Side side : {Side::Client, Side::Server}) {
    auto p = decode_transport_parameters(ByteSpan(data, size), side);
    if (!p) continue;
    auto back = decode_transport_parameters(encode_transport_parameters(*p), side);
    KESTRUNE_ASSERT(back && *back == *p, "transport parameters round-trip");
  }
  return 0;
}

// A PCP response from the local network: parsing never reads out of bounds, accepts only what a MAP
// response may look like, and a parsed response answers exactly the request whose nonce, protocol and
// internal port it carries.
#include <cstdint>
#include <span>

#include "platform/portmap/pcp_message.h"

using namespace platform::portmap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = parse_map_response(std::span<const std::uint8_t>(data, size));
  if (!r) return 0;
  if (size < kPcpMapMessageSize || size > kPcpMaxMessageSize || size % 4 != 0) __builtin_trap();
  if (data[0] != kPcpVersion || data[1] != (kPcpResponseBit | kPcpOpcodeMap)) __builtin_trap();
  PcpMapRequest req;
  req.nonce = r->nonce;
  req.internal_port = r->internal_port;
  if (answers(*r, req) != (r->protocol == kProtocolUdp)) __builtin_trap();
  req.nonce[0] ^= 1;
  if (answers(*r, req)) __builtin_trap();
  return 0;
}

// Device IDs and address codes from users, contacts and peers: the reader never crashes, and every
// address it accepts is written back to a code that reads as the same address.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/signal/address_code.h"

namespace {

void check_round_trip(const corvane::EndpointAddr& addr) {
  auto again = core::signal::parse_device_address(core::signal::make_address_code(addr));
  if (!again || !(*again == addr)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = core::signal::parse_device_address(text)) check_round_trip(*addr);
  if (auto addr = core::signal::parse_endpoint_addr_json(text)) check_round_trip(*addr);
  return 0;
}

// Pairing codes that users paste or scan: the reader never crashes, and every payload it accepts
// is written back to a code that reads as the same payload.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/pairing/pairing_code.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto payload = core::pairing::parse_pairing_code(text);
  if (payload) {
    auto again = core::pairing::parse_pairing_code(core::pairing::make_pairing_code(*payload));
    if (!again || !(*again == *payload)) std::abort();
  }
  return 0;
}

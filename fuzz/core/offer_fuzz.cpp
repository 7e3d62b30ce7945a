// Offers from any device that connects, or from the mailbox: the reader never crashes, and every
// offer it accepts is written back to JSON that reads as the same offer.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/signal/offer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto offer = core::signal::parse_offer(std::span<const std::uint8_t>(data, size));
  if (offer) {
    const std::string json = core::signal::offer_json(*offer);
    auto again = core::signal::parse_offer(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    // The writer replaces invalid UTF-8, which the reader never lets through: a round trip is exact.
    if (!again || !(*again == *offer)) std::abort();
  }
  return 0;
}

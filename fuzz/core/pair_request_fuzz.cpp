// Pairing requests from any device that connects: the reader never crashes, and every request it
// accepts is written back to JSON that reads as the same request.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/pairing/pair_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = core::pairing::parse_pair_request(std::span<const std::uint8_t>(data, size));
  if (request) {
    const std::string json = core::pairing::pair_request_json(*request);
    auto again = core::pairing::parse_pair_request(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    if (!again || !(*again == *request)) std::abort();
  }
  auto reply = core::pairing::parse_pair_reply(std::span<const std::uint8_t>(data, size));
  (void)reply;
  return 0;
}

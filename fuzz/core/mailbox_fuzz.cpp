// Mailbox replies from the web service: the reader never crashes, and every item it keeps holds an
// offer that writes back to JSON reading as the same offer.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "core/cloud/mailbox.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto items = core::cloud::read_mailbox_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (items) {
    for (const core::cloud::MailboxItem& item : *items) {
      const std::string json = core::signal::offer_json(item.offer);
      auto again = core::signal::parse_offer(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
      if (!again || !(*again == item.offer)) std::abort();
    }
  }
  return 0;
}

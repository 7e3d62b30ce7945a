// Parses the input as a DNS message; a message that parses writes back to bytes that parse to the
// same message (or is refused as too long once its compressed names are expanded).
#include <cstdint>
#include <cstdlib>

#include "platform/dns/message.h"

namespace dns = platform::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = dns::parse_message({data, size});
  if (!m) {
    if (m.error().kind() != dns::CodecErrorKind::Malformed || m.error().offset() > size) std::abort();
    return 0;
  }
  auto bytes = dns::write_message(*m);
  if (!bytes) {
    if (bytes.error().kind() != dns::CodecErrorKind::TooLong) std::abort();
    return 0;
  }
  auto again = dns::parse_message(*bytes);
  if (!again || !(*again == *m)) std::abort();
  return 0;
}

// Parses tickets from arbitrary bytes, both as text and as the byte form. A parsed ticket must print
// to text that parses to the same ticket, and its bytes must read back to it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "corvane_blobs/format/ticket.h"

using corvane_blobs::format::parse_ticket;
using corvane_blobs::format::Ticket;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void round_trip(const Ticket& t) {
  auto again = parse_ticket(t.to_string());
  check(again.has_value() && *again == t);
  auto bytes = Ticket::from_bytes(t.to_bytes());
  check(bytes.has_value() && *bytes == t);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto t = parse_ticket(std::string_view(reinterpret_cast<const char*>(data), size))) round_trip(*t);
  if (auto t = Ticket::from_bytes({data, size})) round_trip(*t);
  return 0;
}

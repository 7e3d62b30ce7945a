// Every text that a decoder accepts must be the canonical text of what it decoded to (up to letter
// case for base32), so two texts never decode to the same bytes.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/encoding/base32.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
template <class Decode, class Encode>
void round_trip(std::string_view text, Decode decode, Encode encode, bool fold_case) {
  auto bytes = decode(text);
  if (!bytes) {
    if (bytes.error().position() > text.size()) std::abort();
    return;
  }
  if (encode(*bytes) != (fold_case ? lower(text) : std::string(text))) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::encoding;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, hex_decode, hex_encode, false);
  round_trip(text, base32_decode, base32_encode, true);
  round_trip(text, base32hex_decode, base32hex_encode, true);
  round_trip(text, zbase32_decode, zbase32_encode, true);
  round_trip(text, base64url_decode, base64url_encode, false);
  return 0;
}

// Lossy decoding and the terminal-safe form always yield valid UTF-8; the terminal-safe form holds no
// control character; valid input survives lossy decoding unchanged.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/code_points.h"
#include "platform/text/terminal_safe.h"
#include "platform/text/utf8.h"

using namespace platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string lossy = utf8_lossy(in);
  if (!is_valid_utf8(lossy)) __builtin_trap();
  if (is_valid_utf8(in) && lossy != in) __builtin_trap();
  if (code_point_count(lossy) != code_point_count(in)) __builtin_trap();

  const std::string safe = terminal_safe(in);
  if (!is_valid_utf8(safe) || code_point_count(safe) != code_point_count(in)) __builtin_trap();
  for (std::size_t pos = 0; pos < safe.size();) {
    const Decoded d = decode_utf8_at(safe, pos);
    if (d.code_point <= 0x1F || (d.code_point >= 0x7F && d.code_point <= 0x9F)) __builtin_trap();
    pos += d.length;
  }
  const std::string_view cut = cut_code_points(in, size / 2);
  if (cut.size() > in.size() || code_point_count(cut) > size / 2) __builtin_trap();
  return 0;
}

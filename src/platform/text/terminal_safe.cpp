/*
 * Copies text one decoded sequence at a time, substituting what is invalid or a control character.
 */
#include "platform/text/terminal_safe.h"

#include "platform/text/utf8.h"

namespace platform::text {

namespace {
bool is_control(char32_t cp) noexcept { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }
}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_utf8_at(text, pos);
    // Code points are tested, not bytes: C2 9B is U+009B and is replaced, C4 9B is a letter and
    // stays.
    if (!d.valid || is_control(d.code_point)) {
      append_utf8(out, kReplacementCharacter);
    } else {
      out.append(text.substr(pos, d.length));
    }
    pos += d.length;
  }
  return out;
}

}  // namespace platform::text

#pragma once
// Making text that a peer or a server supplied safe to write to a terminal.
//
// Names of offered files, device names, notes and server messages are shown as sent, but they must
// never reach the terminal raw: a control character could move the cursor, rewrite earlier lines or
// send the terminal commands. This is the one helper every such display goes through.

#include <string>
#include <string_view>

namespace platform::text {

// `text` decoded lossily as UTF-8 (invalid sequences become U+FFFD), with every control character,
// U+0000-U+001F and U+007F-U+009F (line feeds, tabs and escapes included), replaced by U+FFFD.
// Everything else, including non-ASCII text, is kept. Text that is already safe comes back unchanged.
std::string terminal_safe(std::string_view text);

}  // namespace platform::text

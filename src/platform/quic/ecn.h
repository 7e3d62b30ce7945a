#pragma once
// The ECN codepoint of a datagram (the two low bits of the IP traffic class / TOS byte).

#include <cstdint>

namespace platform::quic {

enum class Ecn : std::uint8_t { NotEct = 0, Ect1 = 1, Ect0 = 2, Ce = 3 };

}  // namespace platform::quic

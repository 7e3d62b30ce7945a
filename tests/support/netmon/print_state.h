#pragma once
// How GoogleTest shows a network `State` in a failed assertion: as its one-line text.

#include <ostream>

#include "platform/netmon/state.h"

namespace platform::netmon {

inline void PrintTo(const State& s, std::ostream* os) { *os << to_string(s); }

}  // namespace platform::netmon

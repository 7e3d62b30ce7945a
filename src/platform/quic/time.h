#pragma once
// Time as the sans-I/O core sees it: the caller passes `now` into every call; nothing here reads a
// clock, so tests drive the core on a virtual clock.

#include <chrono>

namespace platform::quic {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

constexpr Duration kGranularity = std::chrono::milliseconds(1);

}  // namespace platform::quic

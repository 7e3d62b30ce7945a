#pragma once
// Whether errors record the place in the code where they arose. Decided once per process, at first
// use, from the environment: on when KESTRUNE_BACKTRACE is "1" or "full", else on when
// KESTRUNE_ERROR_LOCATIONS is "1"; off by default. Errors whose place is part of their debug form (their `meta`) take it through
// `captured`, so with capture off that place is empty and nothing else about them changes.

#include <string>

#include "platform/error/location.h"

namespace platform::error {

bool location_capture_on() noexcept;

// `where` when capture is on, else an empty location (no file, line 0).
inline Location captured(Location where) noexcept { return location_capture_on() ? where : Location{}; }

// "file:line" for a recorded location, "" for an empty one.
std::string location_text(const Location& where);

}  // namespace platform::error

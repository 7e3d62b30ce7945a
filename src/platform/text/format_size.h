#pragma once
// The text of a byte count wherever a size is shown.

#include <cstdint>
#include <string>

namespace platform::text {

// Below 1024: the whole number and " B" ("512 B"). Otherwise the count divided by 1024 (in double
// precision), and again while the result is 1024 or more, at most eight times, with exactly two
// decimals, a blank, the binary prefix of the number of divisions (Ki, Mi, Gi, Ti, Pi, Ei, Zi, Yi) and
// "B" ("1.50 KiB"). A value just under a step prints as "1024.00 KiB": rounding happens only in the
// printing.
std::string format_size(std::uint64_t bytes);

}  // namespace platform::text

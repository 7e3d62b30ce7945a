#pragma once
// The text of a byte count wherever a size is shown: "512 B" below 1024, else the count divided by
// 1024 (again while the result is 1024 or more, at most eight times) with two decimals and the
// binary prefix: "1.50 KiB", "2.10 GiB".

#include <cstdint>
#include <string>

namespace cli {

std::string format_size(std::uint64_t bytes);

}  // namespace cli

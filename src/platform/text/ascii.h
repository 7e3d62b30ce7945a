// ASCII-only text comparisons, for protocol names and codes whose case carries no meaning.
#pragma once

#include <string_view>

namespace platform::text {

// Equal when the texts differ at most in the case of the letters A-Z; every other byte compares as is.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace platform::text

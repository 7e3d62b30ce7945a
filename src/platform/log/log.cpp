#include "platform/log/log.h"

namespace platform::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Off)};
}

// Placeholder until the filter and formatter land: logging stays off.
bool enabled(Level, std::string_view) noexcept { return false; }

void emit(Level, std::string_view, std::string_view, std::initializer_list<Field>, error::Location) {}

}  // namespace platform::log

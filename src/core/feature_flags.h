#pragma once
// The service's feature flags as this device last fetched them.
//
// The flags are cached in the setting "features_cache": a JSON object of flag name to boolean. This
// build reads the cache only; nothing refreshes it.

#include <string_view>

namespace core {

// The flag's cached boolean. A flag that is absent or not a boolean, and a cache that is missing or
// unreadable (no data directory, a database error, text that is not a JSON object), read as off,
// except "speed_hud", which then reads as on. Synchronous (one settings read).
bool is_feature_enabled(std::string_view flag);

}  // namespace core

/*
 * Answers from the JSON object cached in settings, using the flag's default wherever a step fails.
 */
#include "core/feature_flags.h"

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace core {

bool is_feature_enabled(std::string_view flag) {
  const bool fallback = flag == "speed_hud";
  auto cached = get_setting("features_cache");
  if (!cached || !*cached) return fallback;
  // Malformed text yields a discarded value, which the object check below turns into the default.
  const nlohmann::json flags = nlohmann::json::parse(**cached, nullptr, /*allow_exceptions=*/false);
  if (!flags.is_object()) return fallback;
  const auto it = flags.find(std::string(flag));
  if (it == flags.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace core

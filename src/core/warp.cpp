#include "core/warp.h"

#include "core/cloud/feature_flags.h"
#include "core/settings.h"
#include "platform/log/log.h"

namespace core {

bool warp_enabled() {
  auto beta = get_setting("warp_beta");
  if (beta && *beta && **beta == "on") return true;
  return cloud::is_feature_enabled("warp_mode");
}

void start_warp(const std::filesystem::path&) {
  if (!warp_enabled()) return;
  KESTRUNE_DEBUG("core::warp", "warp is not available in this build yet");
}

}  // namespace core

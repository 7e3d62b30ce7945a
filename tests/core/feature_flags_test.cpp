/*
 * Checks how a feature flag is read from the JSON text stored under the "features_cache" setting.
 * A case writes that text, or leaves it out, and then asks for one flag. A value that is missing
 * or not a boolean gives that flag its own default, as does text that cannot be used at all.
 */
#include "core/feature_flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/scratch.h"
#include "core/settings.h"

namespace core {
namespace {

// The cached flags as stored; anything unreadable reads as off, except "speed_hud", which reads on.
TEST(FeatureFlags, ReadTheCacheAndFallBackPerFlag) {
  struct Case {
    std::optional<std::string> cache;
    std::string flag;
    bool on;
  };
  const Case cases[] = {
      {R"({"warp_mode": true, "speed_hud": false})", "warp_mode", true},
      {R"({"warp_mode": true, "speed_hud": false})", "speed_hud", false},
      {R"({"warp_mode": false})", "warp_mode", false},
      {R"({"warp_mode": "yes"})", "warp_mode", false},
      {R"({"warp_mode": 1})", "speed_hud", true},
      {R"({"other": true})", "warp_mode", false},
      {R"([true])", "speed_hud", true},
      {"not json", "warp_mode", false},
      {"not json", "speed_hud", true},
      {std::nullopt, "warp_mode", false},
      {std::nullopt, "speed_hud", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache.value_or("(no cache)") + " " + c.flag);
    // A new home per case keeps the cache of the case before from leaking in.
    core_test::ScratchHome home;
    if (c.cache) {
      ASSERT_TRUE(put_setting("features_cache", *c.cache).has_value());
    }
    EXPECT_EQ(is_feature_enabled(c.flag), c.on);
  }
  // No data directory at all.
  core_test::ScratchHome home;
  // With no directory to find, the setting cannot be read, and the defaults still apply.
  unsetenv("HOME");
  EXPECT_FALSE(is_feature_enabled("warp_mode"));
  EXPECT_TRUE(is_feature_enabled("speed_hud"));
}

}  // namespace
}  // namespace core

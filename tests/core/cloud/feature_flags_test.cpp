#include "core/cloud/feature_flags.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/scratch.h"
#include "core/settings.h"

namespace core::cloud {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

// A clock fixed at kNow and a thread start that keeps the bodies for the test to run (or refuses).
struct Hooks {
  std::vector<std::function<void()>> started;
  bool refuse = false;
  FeatureFlagHooks get() {
    return FeatureFlagHooks{[] { return kNow; },
                            [this](std::function<void()> body) {
                              if (refuse) return false;
                              started.push_back(std::move(body));
                              return true;
                            }};
  }
};

class FeatureFlags : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KESTRUNE_SERVER");  // the built-in .invalid default: every fetch fails at once
    FEATURE_REFRESH_RUNNING.store(false);
  }
  void TearDown() override { FEATURE_REFRESH_RUNNING.store(false); }
  core_test::ScratchHome home_;
};

// The cached flags as stored; anything unreadable reads as off, except "speed_hud", which reads on.
TEST_F(FeatureFlags, ReadTheCacheAndFallBackPerFlag) {
  struct Case {
    std::optional<std::string> cache;
    std::string flag;
    bool on;
  };
  const Case cases[] = {
      {R"({"warp_mode": true, "speed_hud": false})", "warp_mode", true},
      {R"({"warp_mode": true, "speed_hud": false})", "speed_hud", false},
      {R"({"warp_mode": false})", "warp_mode", false},
      {R"({"turbo_mode":"true"})", "turbo_mode", false},
      {R"({"warp_mode": 1})", "speed_hud", true},
      {R"({"other": true})", "warp_mode", false},
      {R"({"Turbo_mode": true})", "turbo_mode", false},
      {R"([true])", "speed_hud", true},
      {"not json", "warp_mode", false},
      {"not json", "speed_hud", true},
      {R"({"speed_hud":false} x)", "speed_hud", true},
      {R"({"turbo_mode":true}{})", "turbo_mode", false},
      {"{\"turbo_mode\":true} \t\r\n", "turbo_mode", true},
      {std::nullopt, "warp_mode", false},
      {std::nullopt, "speed_hud", true},
  };
  Hooks hooks;
  ASSERT_TRUE(put_setting("features_fetched_at", std::to_string(kNow)).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache.value_or("(no cache)") + " " + c.flag);
    if (c.cache) {
      ASSERT_TRUE(put_setting("features_cache", *c.cache).has_value());
    } else {
      core_test::ScratchHome fresh;
      ASSERT_TRUE(put_setting("features_fetched_at", std::to_string(kNow)).has_value());
      EXPECT_EQ(is_feature_enabled(c.flag, hooks.get()), c.on);
      continue;
    }
    EXPECT_EQ(is_feature_enabled(c.flag, hooks.get()), c.on);
  }
  EXPECT_TRUE(hooks.started.empty());
  // No data directory at all.
  unsetenv("HOME");
  EXPECT_FALSE(is_feature_enabled("warp_mode", hooks.get()));
  EXPECT_TRUE(is_feature_enabled("speed_hud", hooks.get()));
}

// Whether a question starts a refresh, by the stored times (Unix seconds) against kNow.
TEST_F(FeatureFlags, ARefreshIsDueAfterMoreThanAnHourSinceTheLaterAttempt) {
  struct Case {
    std::optional<std::string> fetched_at, tried_at;
    bool due;
  };
  const auto ago = [](std::int64_t s) { return std::to_string(kNow - s); };
  const Case cases[] = {
      {std::nullopt, std::nullopt, true},
      {ago(3600), std::nullopt, false},
      {ago(3601), std::nullopt, true},
      {std::nullopt, ago(3600), false},
      {std::nullopt, ago(3601), true},
      {ago(90000), ago(10), false},
      {ago(10), ago(90000), false},
      {ago(3601), ago(3602), true},
      {ago(-100000), std::nullopt, false},  // in the future: the clock was set back
      {"soon", std::nullopt, true},         // not a number counts as absent
      {"-9223372036854775808", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fetched_at.value_or("-") + " / " + c.tried_at.value_or("-"));
    core_test::ScratchHome home;
    if (c.fetched_at) {
      ASSERT_TRUE(put_setting("features_fetched_at", *c.fetched_at).has_value());
    }
    if (c.tried_at) {
      ASSERT_TRUE(put_setting("features_tried_at", *c.tried_at).has_value());
    }
    Hooks hooks;
    FEATURE_REFRESH_RUNNING.store(false);
    EXPECT_TRUE(is_feature_enabled("speed_hud", hooks.get()));
    EXPECT_EQ(hooks.started.size(), c.due ? 1u : 0u);
    EXPECT_EQ(FEATURE_REFRESH_RUNNING.load(), c.due);
  }
}

// A fresh installation: defaults at once and one refresh for any number of questions; the failed
// fetch records only its time and clears the mark.
TEST_F(FeatureFlags, AFreshDeviceStartsOneRefreshAndAFailedFetchRecordsItsTime) {
  Hooks hooks;
  EXPECT_TRUE(is_feature_enabled("speed_hud", hooks.get()));
  EXPECT_FALSE(is_feature_enabled("turbo_mode", hooks.get()));
  EXPECT_FALSE(is_feature_enabled("warp_mode", hooks.get()));
  ASSERT_EQ(hooks.started.size(), 1u);
  EXPECT_TRUE(FEATURE_REFRESH_RUNNING.load());
  EXPECT_TRUE(refresh_thread_started());

  hooks.started[0]();
  EXPECT_FALSE(FEATURE_REFRESH_RUNNING.load());
  EXPECT_EQ(get_setting_time("features_tried_at"), kNow);
  EXPECT_FALSE(get_setting("features_fetched_at")->has_value());
  EXPECT_FALSE(get_setting("features_cache")->has_value());
  EXPECT_EQ(read_features_cache(), nlohmann::json::object());
  // The attempt restarts the hour.
  EXPECT_TRUE(is_feature_enabled("speed_hud", hooks.get()));
  EXPECT_EQ(hooks.started.size(), 1u);
}

// Left open by the rules: a refused thread leaves no mark behind, so a later question may try again.
TEST_F(FeatureFlags, ARefusedThreadStartClearsTheMarkAndAnswersFromTheCache) {
  ASSERT_TRUE(put_setting("features_cache", R"({"turbo_mode":true})").has_value());
  Hooks hooks;
  hooks.refuse = true;
  EXPECT_TRUE(is_feature_enabled("turbo_mode", hooks.get()));
  EXPECT_FALSE(FEATURE_REFRESH_RUNNING.load());
  hooks.refuse = false;
  EXPECT_TRUE(is_feature_enabled("turbo_mode", hooks.get()));
  EXPECT_EQ(hooks.started.size(), 1u);
}

// A direct fetch clears the mark even though no question set it.
TEST_F(FeatureFlags, AnyFetchClearsTheRunningMark) {
  FEATURE_REFRESH_RUNNING.store(true);
  fetch_feature_flags();
  EXPECT_FALSE(FEATURE_REFRESH_RUNNING.load());
  EXPECT_TRUE(get_setting_time("features_tried_at").has_value());
}

}  // namespace
}  // namespace core::cloud

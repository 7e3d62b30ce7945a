#pragma once
// The service's feature flags, answered from the settings cache at once and refreshed in the
// background at most once an hour.
//
// Settings: `features_cache` (the flag object of the last successful fetch, compact JSON, keys in
// ascending byte order), `features_fetched_at` (Unix seconds of that fetch) and `features_tried_at`
// (Unix seconds of the last failed one). A question whose newer time is more than 3600 s old, or that
// finds neither, starts one detached plain thread running `fetch_feature_flags`, unless one a
// question started is still running; the answer never waits for it.
//
// While a refresh thread may still run, the process must end through `_exit` (see
// `refresh_thread_started`): its request would otherwise meet static destructors and the TLS
// library's exit clean-up.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace core::cloud {

// Whether a refresh a question started is running.
extern std::atomic<bool> FEATURE_REFRESH_RUNNING;

// The seams the tests replace: the wall clock in Unix seconds and the thread start (false when the
// system refuses a thread; the body must then not run).
struct FeatureFlagHooks {
  std::function<std::int64_t()> now;
  std::function<bool(std::function<void()>)> start_thread;
};

// The wall clock (0 before 1970) and a detached std::thread.
const FeatureFlagHooks& system_feature_hooks();

// The flag's cached boolean; absent, not a boolean, or no readable cache: off, except "speed_hud",
// on. May start a refresh (above); when the thread cannot be started the running mark is cleared at
// once and the answer still comes from the cache. Never fails, never waits for the network.
bool is_feature_enabled(std::string_view flag);
bool is_feature_enabled(std::string_view flag, const FeatureFlagHooks& hooks);

// One blocking GET /v1/features (no token, 5 s): an object reply is stored as the cache with
// `features_fetched_at`; anything else stores only `features_tried_at`. Reports nothing; settings
// write failures are ignored. Ends by clearing FEATURE_REFRESH_RUNNING, whoever started it.
void fetch_feature_flags();
void fetch_feature_flags(const FeatureFlagHooks& hooks);

// The cached flag object as stored: an empty object when absent, unreadable or not exactly one JSON
// value (only white space may follow it).
nlohmann::json read_features_cache();

// Whether this process has ever started a refresh thread (one may still be inside a request).
bool refresh_thread_started() noexcept;

}  // namespace core::cloud

/*
 * Answers whether a feature is on from a JSON object cached in the settings, and refreshes that
 * cache from the service. With the system hooks a query does not wait for the network: when the
 * last attempt is over an hour old it starts a detached thread and answers from the cache as it
 * stands. `FEATURE_REFRESH_RUNNING` admits one such refresh at a time; the query sets it and
 * `fetch_feature_flags` clears it.
 */
#include "core/cloud/feature_flags.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "core/cloud/service_client.h"
#include "core/cloud/service_json.h"
#include "core/settings.h"
#include "platform/log/log.h"

namespace core::cloud {

std::atomic<bool> FEATURE_REFRESH_RUNNING{false};

namespace {

constexpr std::int64_t kRefreshAfter = 3600;
std::atomic<bool> g_thread_started{false};

std::int64_t system_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

bool start_detached(std::function<void()> body) {
  try {
    // The constructor throws when the system cannot start a thread; returning false lets the
    // caller release the running flag.
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool refresh_due(std::int64_t now) {
  const auto fetched = get_setting_time("features_fetched_at");
  const auto tried = get_setting_time("features_tried_at");
  if (!fetched && !tried) return true;
  // A missing time counts as the earliest possible, so the other one wins. Failed attempts count
  // too, which spaces out retries while the service is down.
  const std::int64_t last = std::max(fetched.value_or(INT64_MIN), tried.value_or(INT64_MIN));
  // Saturating: a time far in the past is simply due, never an overflow.
  if (last < 0 && now > INT64_MAX + last) return true;
  // Exactly 3600 seconds is not yet due; 3601 is.
  return now - last > kRefreshAfter;
}

}  // namespace

const FeatureFlagHooks& system_feature_hooks() {
  static const FeatureFlagHooks hooks{&system_now, &start_detached};
  return hooks;
}

bool refresh_thread_started() noexcept { return g_thread_started.load(std::memory_order_acquire); }

Json read_features_cache() {
  auto stored = get_setting("features_cache");
  if (!stored || !*stored) return Json::object();
  auto value = parse_reply_json(**stored);
  return value ? std::move(*value) : Json::object();
}

bool is_feature_enabled(std::string_view flag) { return is_feature_enabled(flag, system_feature_hooks()); }

bool is_feature_enabled(std::string_view flag, const FeatureFlagHooks& hooks) {
  // The due test must come first: an exchange made when nothing is due would set the flag with no
  // thread to clear it.
  if (refresh_due(hooks.now()) && !FEATURE_REFRESH_RUNNING.exchange(true, std::memory_order_seq_cst)) {
    g_thread_started.store(true, std::memory_order_release);
    // The thread may outlive the caller's `hooks`, so it works on a copy.
    FeatureFlagHooks copy = hooks;
    if (!hooks.start_thread([copy] { fetch_feature_flags(copy); })) {
      KESTRUNE_DEBUG("core::cloud", "feature refresh thread refused");
      FEATURE_REFRESH_RUNNING.store(false, std::memory_order_release);
    }
  }
  const Json cache = read_features_cache();
  if (cache.is_object()) {
    const auto it = cache.find(std::string(flag));
    // A value that is not a boolean counts as absent and falls through to the built-in default.
    if (it != cache.end() && it->is_boolean()) return it->get<bool>();
  }
  return flag == "speed_hud";
}

void fetch_feature_flags() { fetch_feature_flags(system_feature_hooks()); }

void fetch_feature_flags(const FeatureFlagHooks& hooks) {
  bool stored = false;
  auto reply = call_service(ServiceCall::FetchFeatureFlags, "/v1/features");
  if (reply) {
    auto value = read_server_reply(std::move(*reply));
    if (value && value->is_object()) {
      (void)put_setting("features_cache", write_body(*value));
      (void)put_setting("features_fetched_at", std::to_string(hooks.now()));
      stored = true;
    }
  }
  if (!stored) (void)put_setting("features_tried_at", std::to_string(hooks.now()));
  // Cleared last, after the time is recorded, so a query that sees no refresh running does not
  // start another on the old time.
  FEATURE_REFRESH_RUNNING.store(false, std::memory_order_release);
}

}  // namespace core::cloud

#include "core/warp.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "core/chunk_store.h"
#include "core/cloud/feature_flags.h"
#include "core/settings.h"

namespace core {
namespace {

std::atomic<int> g_running_runs{0};

// The one place warp asks for the service's flag.
bool warp_flag_on() { return cloud::is_feature_enabled("warp_mode"); }

}  // namespace

bool warp_enabled() {
  auto beta = get_setting("warp_beta");
  if (beta && *beta && **beta == "on") return true;
  return warp_flag_on();
}

void start_warp(const std::filesystem::path& path) {
  if (!warp_enabled()) return;
  // Counted before the thread exists, so an exit right after this call already sees it.
  g_running_runs.fetch_add(1);
  try {
    std::thread([file = path] {
      warp_run(file);
      g_running_runs.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    g_running_runs.fetch_sub(1);
  }
}

void warp_run(const std::filesystem::path& path) {
  auto dir = chunk_store_dir();
  if (!dir) return;
  auto plan = plan_chunks(path);
  if (!plan) return;
  std::uint64_t known = 0;
  for (const ChunkRef& c : plan->chunks) {
    if (chunk_exists(*dir, c.name)) known += c.length;
  }
  (void)chunk_and_store(*dir, path);
  add_to_setting_counter("warp_known_bytes", known);
  add_to_setting_counter("warp_total_bytes", plan->size);
}

bool warp_may_be_running() noexcept { return g_running_runs.load() != 0; }

}  // namespace core

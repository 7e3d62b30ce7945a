// Asks a feature flag through the program's entry and ends: with a stale cache the question starts a
// refresh that is still inside its request when the entry returns. FLAG_EXIT_WAIT_MS (default 0)
// holds the end back that long, so runs end at different stages of the refresh's request.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cli/cli_entry.h"
#include "core/cloud/feature_flags.h"

namespace {

platform::async::asio::awaitable<platform::error::Result<void>> ask(int, const char* const*) {
  std::printf("speed_hud %s\n", core::cloud::is_feature_enabled("speed_hud") ? "on" : "off");
  if (const char* wait = std::getenv("FLAG_EXIT_WAIT_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(wait)));
  }
  co_return platform::error::Result<void>{};
}

}  // namespace

int main(int argc, char** argv) { return cli::cli_entry(argc, argv, &ask); }

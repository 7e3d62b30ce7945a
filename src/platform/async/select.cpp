/*
 * Leaves the disabled sources out of a wait and maps the winner's place among the rest back to the
 * caller's index.
 */
#include "platform/async/select.h"

#include <random>

namespace platform::async::detail {

std::size_t random_index(std::size_t n) {
  // One generator per thread, so no lock is needed; n must be at least 1.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen);
}

}  // namespace platform::async::detail

namespace platform::async {

asio::awaitable<std::optional<std::size_t>> select_index(std::vector<detail::SelectSource*> sources,
                                                         std::uint64_t disabled, std::size_t start) {
  std::vector<detail::SelectSource*> enabled;
  std::vector<std::size_t> index;
  std::size_t first = 0;
  bool first_found = false;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i < 64 && (disabled >> i & 1)) continue;
    // Four sources, disabled 0b0100, start 2: source 3 gives first = 2, and winner 2 maps back to
    // 3. With none enabled from start on, first stays 0, the wrap-around.
    if (!first_found && i >= start) {
      first = enabled.size();
      first_found = true;
    }
    enabled.push_back(sources[i]);
    index.push_back(i);
  }
  if (enabled.empty()) co_return std::nullopt;
  const std::size_t winner = co_await detail::wait_ready(std::move(enabled), first);
  co_return index[winner];
}

}  // namespace platform::async

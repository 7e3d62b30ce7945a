/*
 * Varies a retry delay at random and turns the result into a clock duration, clamping at the
 * limits where plain arithmetic would wrap.
 */
#include "corvane_dns/dns/staggered.h"

#include <limits>

#include "platform/async/thread_rng.h"

namespace corvane_dns::dns {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

JitterMillis add_jitter(std::uint64_t d) {
  if (d == 0) return JitterMillis(0);
  // For d = 200: m = 8000, w = 80, h = 40, low = 160, so the result lies between 160 and 239.
  const std::uint64_t m = d > kMax / 40 ? kMax : 40 * d;
  const std::uint64_t w = m / 100;
  const std::uint64_t h = m / 200;
  const std::uint64_t low = d > h ? d - h : 0;
  // w is 0 only for d of 1 or 2 ms, which no caller passes: no range to draw from.
  if (w == 0) return JitterMillis(low);
  const std::uint64_t offset = platform::async::thread_rng() % w;
  return JitterMillis(low > kMax - offset ? kMax : low + offset);
}

namespace detail {

platform::async::Clock::Duration clock_duration(JitterMillis d) noexcept {
  using Duration = platform::async::Clock::Duration;
  constexpr auto kLongest = std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
  // Compared while still unsigned, because a larger count might not survive the cast to a signed
  // one.
  if (d.count() >= static_cast<std::uint64_t>(kLongest)) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(d.count()));
}

}  // namespace detail

}  // namespace corvane_dns::dns

#pragma once
// Adding user- or peer-supplied durations to clocks without overflow.
//
// A validity such as `qr --ttl` may be any unsigned 64-bit number of seconds, and a drop zone's
// lifetime comes from a server; naive `now + seconds(n)` overflows the clock's representation (and
// `seconds(n)` itself wraps for n >= 2^63). These helpers clamp to the clock's largest time point
// instead, which reads as "never expires" to every comparison.

#include <chrono>
#include <cstdint>
#include <limits>

namespace cli {

// `t` plus `seconds`, or `TimePoint::max()` when the sum is not representable.
template <class TimePoint>
TimePoint saturating_add_seconds(TimePoint t, std::uint64_t seconds) {
  using Duration = typename TimePoint::duration;
  using Rep = typename Duration::rep;
  static_assert(std::is_integral_v<Rep> && std::is_signed_v<Rep>, "integral clock representation expected");
  using Period = typename Duration::period;
  static_assert(Period::num == 1, "clock ticks of one second or finer expected");
  constexpr auto kTicksPerSecond = static_cast<std::uint64_t>(Period::den);

  const auto now = t.time_since_epoch().count();
  // max - now as unsigned: exact for every `now`, negative ones included.
  const std::uint64_t headroom =
      static_cast<std::uint64_t>(std::numeric_limits<Rep>::max()) - static_cast<std::uint64_t>(now);
  if (seconds > headroom / kTicksPerSecond) return TimePoint::max();
  const std::uint64_t ticks = seconds * kTicksPerSecond;
  // `ticks <= headroom`, so the sum fits; add in unsigned arithmetic to stay clear of signed overflow.
  return TimePoint(Duration(static_cast<Rep>(static_cast<std::uint64_t>(now) + ticks)));
}

// `t` plus `seconds` clamped below at zero (a server may grant a negative lifetime).
template <class TimePoint>
TimePoint saturating_add_seconds_at_least_zero(TimePoint t, std::int64_t seconds) {
  return saturating_add_seconds(t, seconds < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(seconds));
}

}  // namespace cli

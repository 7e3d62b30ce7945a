#pragma once
// `Backoff`: the delays between failed connection attempts of one relay actor. Before jitter they run
// 10 ms, 20 ms, 40 ms, ... 10.24 s, then 16 s for ever; each wait is d + d·r with r uniform in [0, 1),
// so it lies in [d, 2d). No limit on attempts or total time.
//
// Each doubling is computed on the delay in seconds as a single-precision float and taken to the
// nearest nanosecond, so the doubled values drift below the exact ones by up to a few hundred
// nanoseconds (10.24 s reads 10.239999771s). The jitter draws come from the calling thread's
// `platform::async::thread_rng` (injectable in tests). One owner; not thread-safe.

#include <chrono>
#include <cstdint>
#include <optional>

namespace corvane::socket::transports::relay::actor {

class Backoff {
 public:
  using Duration = std::chrono::nanoseconds;

  static constexpr Duration kFirst = std::chrono::milliseconds(10);
  static constexpr float kFactor = 2.0f;
  static constexpr Duration kMax = std::chrono::seconds(16);

  // The next delay before jitter (also kept as the last one).
  Duration next_base();
  // The next wait: the next delay before jitter plus its jitter.
  Duration next();

  // The delay before jitter of the last `next`/`next_base`, none before the first.
  std::optional<Duration> last() const noexcept { return last_; }

 private:
  std::optional<Duration> last_;
};

// d + d·r for the draw r = (draw >> 11) · 2^-53, in [0, 1).
Backoff::Duration jittered(Backoff::Duration d, std::uint64_t draw);

}  // namespace corvane::socket::transports::relay::actor

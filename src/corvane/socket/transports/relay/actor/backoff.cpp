/*
 * Computes redial delays that grow by a constant factor up to a ceiling, then adds random jitter
 * to each one returned.
 */
#include "corvane/socket/transports/relay/actor/backoff.h"

#include <cmath>
#include <cstdint>

#include "platform/async/thread_rng.h"

namespace corvane::socket::transports::relay::actor {

Backoff::Duration Backoff::next_base() {
  Duration d = kFirst;
  if (last_) {
    if (*last_ < kMax) {
      const float seconds = static_cast<float>(static_cast<double>(last_->count()) / 1e9);
      float product = seconds * kFactor;
      if (product > 16.0f) product = 16.0f;
      d = Duration(std::llround(static_cast<double>(product) * 1e9));
    } else {
      d = kMax;
    }
  }
  // Stores the delay before jitter, so randomness never compounds into later steps.
  last_ = d;
  return d;
}

Backoff::Duration Backoff::next() {
  const Duration d = next_base();
  return jittered(d, platform::async::thread_rng());
}

// The top 53 bits of the draw become a fraction in [0, 1), so the result is at least d and below
// 2d for positive d: 100 ms with a fraction of 0.5 gives 150 ms.
Backoff::Duration jittered(Backoff::Duration d, std::uint64_t draw) {
  const double r = static_cast<double>(draw >> 11) * 0x1.0p-53;
  return d + Backoff::Duration(static_cast<std::int64_t>(static_cast<double>(d.count()) * r));
}

}  // namespace corvane::socket::transports::relay::actor

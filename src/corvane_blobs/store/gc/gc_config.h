#pragma once
// The garbage collector's settings, as a store's options carry them (store/fs/options.h) and its loop
// (gc.h) runs by them.

#include <chrono>
#include <memory>

#include "corvane_blobs/store/gc/live_set.h"
#include "platform/async/clock.h"

namespace corvane_blobs::store::gc {

// Settings of the garbage collector; a store without them never collects.
struct GcConfig {
  // The wait before every run.
  std::chrono::nanoseconds interval{};
  // Asked before every run (live_set.h); none: every cycle runs.
  std::shared_ptr<const ProtectCallback> protect_callback;
  // What the interval is measured on; it must outlive the store.
  platform::async::Clock* clock = &platform::async::Clock::real();
};

}  // namespace corvane_blobs::store::gc

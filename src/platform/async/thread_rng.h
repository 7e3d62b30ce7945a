#pragma once
// `thread_rng`: uniformly distributed 64-bit numbers from a generator of the calling thread's own, so
// drawing needs no lock. Each thread's generator is seeded from the operating system's random source
// (getrandom) at its first draw. Not for keys or secrets: for jitter and similar spreading only.

#include <cstdint>
#include <vector>

namespace platform::async {

// One draw from the calling thread's generator.
std::uint64_t thread_rng();

namespace testing {

// While it lives, the calling thread's draws return `values` in order, then the generator's again.
// Tests use it to pin what a draw gives and to see how many draws were made. One at a time per thread.
class InjectedDraws {
 public:
  explicit InjectedDraws(std::vector<std::uint64_t> values);
  ~InjectedDraws();
  InjectedDraws(const InjectedDraws&) = delete;
  InjectedDraws& operator=(const InjectedDraws&) = delete;

  // The injected values not drawn yet.
  std::size_t left() const;
};

}  // namespace testing

}  // namespace platform::async

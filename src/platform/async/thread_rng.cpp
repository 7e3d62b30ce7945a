/*
 * Keeps one generator and one optional list of injected values per thread; a draw takes the next
 * injected value if one remains, and otherwise uses the generator, seeding it first if needed.
 */
#include "platform/async/thread_rng.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

#include "platform/error/assert.h"

namespace platform::async {

namespace {

struct ThreadState {
  std::vector<std::uint64_t> injected;
  std::size_t next_injected = 0;
  bool injecting = false;
  bool seeded = false;
  std::mt19937_64 engine;
};

thread_local ThreadState state;

void seed(std::mt19937_64& engine) {
  std::uint32_t words[8];
  std::size_t have = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  // A call may fill only part of the 32 bytes: after 20, the next asks for 12 at offset 20.
  while (have < sizeof words) {
    ssize_t n = ::getrandom(bytes + have, sizeof words - have, 0);
    if (n < 0 && errno == EINTR) continue;
    KESTRUNE_ASSERT(n > 0, "the operating system's random source answers");
    have += static_cast<std::size_t>(n);
  }
  std::seed_seq seq(std::begin(words), std::end(words));
  engine.seed(seq);
}

}  // namespace

std::uint64_t thread_rng() {
  ThreadState& s = state;
  // Injected draws neither seed nor advance the engine, so its own sequence resumes where it
  // stopped.
  if (s.injecting && s.next_injected < s.injected.size()) return s.injected[s.next_injected++];
  if (!s.seeded) {
    seed(s.engine);
    s.seeded = true;
  }
  return s.engine();
}

namespace testing {

InjectedDraws::InjectedDraws(std::vector<std::uint64_t> values) {
  state.injected = std::move(values);
  state.next_injected = 0;
  state.injecting = true;
}

// Must run on the constructing thread, since `state` here is the destroying thread's.
InjectedDraws::~InjectedDraws() {
  state.injecting = false;
  state.injected.clear();
  state.next_injected = 0;
}

std::size_t InjectedDraws::left() const { return state.injected.size() - state.next_injected; }

}  // namespace testing

}  // namespace platform::async

#pragma once
// The garbage collector's live set and the protect callback that may add to it before a run.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_set>

#include "corvane_blobs/format/hash.h"
#include "platform/async/executor.h"

namespace corvane_blobs::store::gc {

// Hashes of a set keyed at random per set, so no one can line hashes up in one bucket on purpose.
class LiveSetHasher {
 public:
  LiveSetHasher();
  std::size_t operator()(const format::Hash& h) const noexcept {
    std::uint64_t x;
    std::memcpy(&x, h.as_bytes().data(), sizeof x);
    x ^= key_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }

 private:
  std::uint64_t key_;
};

// Every hash a run keeps: what the protect callback adds, then what the mark reaches.
using LiveSet = std::unordered_set<format::Hash, LiveSetHasher>;

enum class ProtectDecision : std::uint8_t { Continue = 0, Abort = 1 };

// Called before each run with the live set (emptied for the cycle); the hashes it adds are live for
// the run that follows. It may keep using the set until its computation completes. `Abort` skips
// this cycle's run. Shared and called from the collector's task; it must be safe to call from any
// thread.
using ProtectCallback = std::function<platform::async::asio::awaitable<ProtectDecision>(LiveSet&)>;

}  // namespace corvane_blobs::store::gc

#include "corvane_blobs/store/fs/import/parallel_refills.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/async/blocking_pool.h"
#include "platform/blake3/blake3.h"
#include "trellane/chunk_num.h"
#include "trellane/tree_geometry.h"

namespace corvane_blobs::store::fs::import {

using platform::error::unexpected;

struct ParallelRefills::State {
  struct Slot {
    bool done = false;
    std::vector<trellane::Hash> values;
    std::optional<platform::error::IoError> error;
  };

  const BlobFile* file;
  std::uint64_t size;
  std::uint64_t refill;
  std::uint64_t count;
  std::vector<Slot> slots;  // refill i in slots[i % slots.size()]

  std::mutex mu;
  std::condition_variable ready;  // the caller waits for its refill; the destructor for `inside` == 0
  std::condition_variable room;   // helpers wait for room in the ring
  std::uint64_t next_claim = 0;  // the first refill nobody has taken
  std::uint64_t consumed = 0;    // the refill the caller takes next (or holds)
  std::size_t live = 0;          // helper jobs submitted and not yet returned
  std::size_t inside = 0;        // helpers that may touch the file now
  bool stop = false;

  // Under the lock: the next refill with room in the ring, taken.
  std::optional<std::uint64_t> claim() {
    if (stop || next_claim >= count || next_claim >= consumed + slots.size()) return std::nullopt;
    return next_claim++;
  }

  // Without the lock: reads and hashes refill i into its slot (which only this thread touches until
  // `done`), then marks it done.
  void run(std::uint64_t i, std::vector<std::uint8_t>& buffer) {
    Slot& slot = slots[static_cast<std::size_t>(i % slots.size())];
    const std::uint64_t offset = i * refill;
    const auto n = static_cast<std::size_t>(std::min(size - offset, refill));
    buffer.resize(n);
    if (auto r = read_exact_at(*file, offset, buffer); !r) {
      slot.error = std::move(r.error());
    } else {
      const std::size_t whole = n / trellane::kGroupSize;
      const std::size_t tail = n % trellane::kGroupSize;
      slot.values.resize(whole + (tail ? 1 : 0));
      const std::uint64_t chunk = offset / trellane::kChunkSize;
      if (whole > 0) {
        platform::blake3::subtree_chaining_values(std::span<const std::uint8_t>(buffer).first(whole * trellane::kGroupSize),
                                                  chunk, trellane::kGroupLog,
                                                  std::span<trellane::Hash>(slot.values).first(whole));
      }
      if (tail) {
        slot.values[whole] = trellane::hash_leaf(std::span<const std::uint8_t>(buffer).subspan(whole * trellane::kGroupSize),
                                                 chunk + whole * (trellane::kGroupSize / trellane::kChunkSize), false);
      }
    }
    std::lock_guard lock(mu);
    slot.done = true;
    ready.notify_one();
  }

  // A helper job: takes refills while there are any; leaves when stopped, when all are taken, or when
  // the ring has stayed full for a while (the caller is slow; it starts helpers again as it goes on).
  static void help(const std::shared_ptr<State>& s) {
    std::vector<std::uint8_t> buffer;
    std::unique_lock lock(s->mu);
    ++s->inside;
    for (;;) {
      auto i = s->claim();
      if (i) {
        lock.unlock();
        s->run(*i, buffer);
        lock.lock();
        continue;
      }
      if (s->stop || s->next_claim >= s->count) break;
      if (s->room.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
          s->next_claim >= s->consumed + s->slots.size()) {
        break;
      }
    }
    --s->inside;
    --s->live;
    s->ready.notify_one();
  }
};

ParallelRefills::ParallelRefills(const BlobFile& file, std::uint64_t size, std::uint64_t refill,
                                 platform::async::BlockingPool* pool, std::size_t helpers)
    : state_(std::make_shared<State>()), pool_(pool), helpers_(pool ? helpers : 0) {
  state_->file = &file;
  state_->size = size;
  state_->refill = refill;
  state_->count = (size + refill - 1) / refill;
  state_->slots.resize(std::max<std::size_t>(4, 4 * (helpers_ + 1)));
  start_helpers();
}

ParallelRefills::~ParallelRefills() {
  std::unique_lock lock(state_->mu);
  state_->stop = true;
  state_->room.notify_all();
  state_->ready.wait(lock, [&] { return state_->inside == 0; });
}

std::uint64_t ParallelRefills::count() const noexcept { return state_->count; }

void ParallelRefills::start_helpers() {
  std::size_t missing = 0;
  {
    std::lock_guard lock(state_->mu);
    const std::uint64_t left = state_->count - state_->next_claim;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(helpers_, left > 0 ? left - 1 : 0));
    if (state_->live >= wanted) return;
    missing = wanted - state_->live;
    state_->live += missing;
  }
  for (std::size_t k = 0; k < missing; ++k) {
    std::shared_ptr<State> s = state_;
    auto submitted = pool_->submit([s] { State::help(s); });
    if (!submitted) {  // the pool takes no more jobs: the caller does the rest alone
      std::lock_guard lock(state_->mu);
      state_->live -= missing - k;
      return;
    }
  }
}

IoResult<std::span<const trellane::Hash>> ParallelRefills::next() {
  State& s = *state_;
  {
    std::unique_lock lock(s.mu);
    if (handed_) {
      State::Slot& previous = s.slots[static_cast<std::size_t>(s.consumed % s.slots.size())];
      previous.done = false;
      previous.error.reset();
      ++s.consumed;
      s.room.notify_one();
    }
    handed_ = true;
  }
  if (helpers_ > 0) start_helpers();
  std::unique_lock lock(s.mu);
  State::Slot& slot = s.slots[static_cast<std::size_t>(s.consumed % s.slots.size())];
  while (!slot.done) {
    if (auto i = s.claim()) {
      lock.unlock();
      s.run(*i, buffer_);
      lock.lock();
      continue;
    }
    s.ready.wait(lock);
  }
  if (slot.error) return unexpected(std::move(*slot.error));
  return std::span<const trellane::Hash>(slot.values);
}

}  // namespace corvane_blobs::store::fs::import

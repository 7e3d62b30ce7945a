#pragma once
// A map from u64 keys with an approximate least-recently-used order by second-chance eviction: a hit
// only sets an atomic mark, and eviction gives every marked entry one more pass through the queue.
//
// No lock of its own: the owner serialises `insert`, `remove` and `pop_lowest_priority`; `get` may run
// concurrently with other `get`s (under a shared lock), since its mark is an atomic store.
//
// The entries live in one open-addressed table (linear probing, deletion by shifting back), so a hit
// costs one probe into a flat array instead of a chain of list nodes: the read path of every tree
// walk goes through here once per page. A returned pointer stays valid until the next insert or removal.

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace mosk::tree_store::page_store {

template <class V>
class LruMap {
 public:
  // Returns the previous value. A replaced entry loses its mark and keeps its place in the queue.
  std::optional<V> insert(std::uint64_t key, V value) {
    if (Slot* s = find(key)) {
      std::optional<V> old(std::move(s->value));
      s->value = std::move(value);
      s->second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    if ((size_ + 1) * 2 > capacity_) rehash(capacity_ == 0 ? kMinCapacity : capacity_ * 2);
    std::size_t i = home(key);
    while (slots_[i].used) i = (i + 1) & (capacity_ - 1);
    Slot& s = slots_[i];
    s.used = true;
    s.key = key;
    s.value = std::move(value);
    s.second_chance.store(false, std::memory_order_relaxed);
    ++size_;
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry and returns its value, or null.
  const V* get(std::uint64_t key) const {
    const Slot* s = find(key);
    if (s == nullptr) return nullptr;
    s->second_chance.store(true, std::memory_order_relaxed);
    return &s->value;
  }
  V* get_mut(std::uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return nullptr;
    s->second_chance.store(true, std::memory_order_relaxed);
    return &s->value;
  }

  std::optional<V> remove(std::uint64_t key) {
    Slot* s = find(key);
    if (s == nullptr) return std::nullopt;
    std::optional<V> old(std::move(s->value));
    erase(s);
    // Keep the queue within about twice the map: cycle up to two keys from the front.
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t k = queue_.front();
        queue_.pop_front();
        if (Slot* live = find(k)) {
          live->second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const std::uint64_t k = queue_.front();
      queue_.pop_front();
      Slot* s = find(k);
      if (s == nullptr) continue;
      bool marked = true;
      if (s->second_chance.compare_exchange_strong(marked, false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<std::uint64_t, V> out(k, std::move(s->value));
      erase(s);
      return out;
    }
    return std::nullopt;
  }

  std::size_t len() const noexcept { return size_; }
  std::size_t queue_len() const noexcept { return queue_.size(); }

  // Visits every entry (no particular order) with a mutable value.
  template <class F>
  void for_each(F&& f) {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i].used) f(slots_[i].key, slots_[i].value);
    }
  }

  // Empties the map and queue, releasing their storage.
  void clear() {
    slots_.reset();
    capacity_ = 0;
    size_ = 0;
    std::deque<std::uint64_t>().swap(queue_);
  }

 private:
  static constexpr std::size_t kMinCapacity = 16;

  struct Slot {
    std::uint64_t key = 0;
    V value{};
    bool used = false;
    mutable std::atomic<bool> second_chance{false};
  };

  // Fibonacci hashing: the top bits of the key times 2^64 / phi. Page offsets that share their low
  // bits (all offsets of a cache shard do) still spread over the whole table.
  std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  Slot* find(std::uint64_t key) const noexcept {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(key);; i = (i + 1) & (capacity_ - 1)) {
      Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s;
    }
  }

  static void move_slot(Slot& to, Slot& from) {
    to.used = true;
    to.key = from.key;
    to.value = std::move(from.value);
    to.second_chance.store(from.second_chance.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

  // Empties the slot and shifts later entries of its probe run back, so that no lookup meets a gap
  // before its key.
  void erase(Slot* s) {
    const std::size_t mask = capacity_ - 1;
    std::size_t hole = static_cast<std::size_t>(s - slots_.get());
    for (std::size_t j = (hole + 1) & mask; slots_[j].used; j = (j + 1) & mask) {
      const std::size_t h = home(slots_[j].key);
      // The entry at j may move into the hole unless its home lies cyclically in (hole, j].
      const bool stays = hole < j ? (h > hole && h <= j) : (h > hole || h <= j);
      if (!stays) {
        move_slot(slots_[hole], slots_[j]);
        hole = j;
      }
    }
    slots_[hole].used = false;
    slots_[hole].value = V{};
    --size_;
  }

  void rehash(std::size_t capacity) {
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::size_t old_capacity = capacity_;
    slots_ = std::make_unique<Slot[]>(capacity);
    capacity_ = capacity;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (std::size_t i = 0; i < old_capacity; ++i) {
      if (!old[i].used) continue;
      std::size_t j = home(old[i].key);
      while (slots_[j].used) j = (j + 1) & (capacity_ - 1);
      move_slot(slots_[j], old[i]);
    }
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  unsigned shift_ = 64;
  std::deque<std::uint64_t> queue_;
};

}  // namespace mosk::tree_store::page_store

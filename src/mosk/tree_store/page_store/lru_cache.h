#pragma once
// A map from u64 keys with an approximate least-recently-used order by second-chance eviction: a hit
// only sets an atomic mark, and eviction gives every marked entry one more pass through the queue.
//
// No lock of its own: the owner serialises `insert`, `remove` and `pop_lowest_priority`; `get` may run
// concurrently with other `get`s (under a shared lock), since its mark is an atomic store.

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace mosk::tree_store::page_store {

struct LruKeyHash {
  std::size_t operator()(std::uint64_t key) const noexcept {
    const std::uint64_t p = key * 0xf1357aea2e62a9c5ULL;
    return static_cast<std::size_t>((p << 26) | (p >> 38));
  }
};

template <class V>
class LruMap {
 public:
  // Returns the previous value. A replaced entry loses its mark and keeps its place in the queue.
  std::optional<V> insert(std::uint64_t key, V value) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      std::optional<V> old(std::move(it->second.value));
      it->second.value = std::move(value);
      it->second.second_chance.store(false, std::memory_order_relaxed);
      return old;
    }
    entries_.try_emplace(key, std::move(value));
    queue_.push_back(key);
    return std::nullopt;
  }

  // Marks the entry and returns its value, or null.
  const V* get(std::uint64_t key) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }
  V* get_mut(std::uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return nullptr;
    it->second.second_chance.store(true, std::memory_order_relaxed);
    return &it->second.value;
  }

  std::optional<V> remove(std::uint64_t key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<V> old(std::move(it->second.value));
    entries_.erase(it);
    // Keep the queue within about twice the map: cycle up to two keys from the front.
    if (queue_.size() > 2 * entries_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const std::uint64_t k = queue_.front();
        queue_.pop_front();
        auto live = entries_.find(k);
        if (live != entries_.end()) {
          live->second.second_chance.store(false, std::memory_order_relaxed);
          queue_.push_back(k);
        }
      }
    }
    return old;
  }

  std::optional<std::pair<std::uint64_t, V>> pop_lowest_priority() {
    if (entries_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const std::uint64_t k = queue_.front();
      queue_.pop_front();
      auto it = entries_.find(k);
      if (it == entries_.end()) continue;
      bool marked = true;
      if (it->second.second_chance.compare_exchange_strong(marked, false, std::memory_order_relaxed)) {
        queue_.push_back(k);
        continue;
      }
      std::pair<std::uint64_t, V> out(k, std::move(it->second.value));
      entries_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  std::size_t len() const noexcept { return entries_.size(); }
  std::size_t queue_len() const noexcept { return queue_.size(); }

  // Visits every entry (no particular order) with a mutable value.
  template <class F>
  void for_each(F&& f) {
    for (auto& [k, e] : entries_) f(k, e.value);
  }

  // Empties the map and queue, releasing their storage.
  void clear() {
    std::unordered_map<std::uint64_t, Entry, LruKeyHash>().swap(entries_);
    std::deque<std::uint64_t>().swap(queue_);
  }

 private:
  struct Entry {
    explicit Entry(V v) : value(std::move(v)) {}
    V value;
    mutable std::atomic<bool> second_chance{false};
  };
  std::unordered_map<std::uint64_t, Entry, LruKeyHash> entries_;
  std::deque<std::uint64_t> queue_;
};

}  // namespace mosk::tree_store::page_store

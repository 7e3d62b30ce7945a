#include "corvane_relay/key_cache.h"

#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace corvane_relay {

namespace {

using KeyBytes = std::array<std::uint8_t, 32>;

// Endpoint ids are compressed curve points: their first bytes are spread well enough for a map of at
// most a few hundred entries, and a relay that picked colliding ids only slows its own connection.
struct KeyHash {
  std::size_t operator()(const KeyBytes& k) const noexcept {
    std::uint64_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

struct KeyCache::Map {
  explicit Map(std::size_t cap) : capacity(cap) { index.reserve(cap); }
  const std::size_t capacity;
  std::mutex mu;
  // Most recently used first.
  std::list<std::pair<KeyBytes, corvane::PublicKey>> order;
  std::unordered_map<KeyBytes, decltype(order)::iterator, KeyHash> index;
};

KeyCache::KeyCache(std::size_t capacity) {
  if (capacity > 0) map_ = std::make_shared<Map>(capacity);
}

std::size_t KeyCache::capacity() const noexcept { return map_ ? map_->capacity : 0; }

std::size_t KeyCache::len() const {
  if (!map_) return 0;
  std::lock_guard lock(map_->mu);
  return map_->index.size();
}

bool KeyCache::contains(std::span<const std::uint8_t> bytes) const {
  if (!map_ || bytes.size() != corvane::PublicKey::kLength) return false;
  KeyBytes key;
  std::memcpy(key.data(), bytes.data(), key.size());
  std::lock_guard lock(map_->mu);
  return map_->index.contains(key);
}

platform::error::Result<corvane::PublicKey, corvane::KeyParsingError> KeyCache::key_from_slice(
    std::span<const std::uint8_t> bytes) const {
  if (!map_ || bytes.size() != corvane::PublicKey::kLength) return corvane::PublicKey::try_from_slice(bytes);
  KeyBytes key;
  std::memcpy(key.data(), bytes.data(), key.size());
  Map& m = *map_;
  std::lock_guard lock(m.mu);
  if (auto hit = m.index.find(key); hit != m.index.end()) {
    m.order.splice(m.order.begin(), m.order, hit->second);
    return hit->second->second;
  }
  auto valid = corvane::PublicKey::try_from_slice(bytes);
  if (!valid) return valid;
  if (m.index.size() >= m.capacity) {
    m.index.erase(m.order.back().first);
    m.order.pop_back();
  }
  m.order.emplace_front(key, *valid);
  m.index.emplace(key, m.order.begin());
  return valid;
}

}  // namespace corvane_relay

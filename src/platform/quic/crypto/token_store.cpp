/*
 * Keeps tokens in a list ordered by recency, with a hash index into it, both guarded by one mutex.
 * The index keys are views of the names held in the list entries, so an entry must outlive its
 * key. Splicing reorders entries without invalidating those views or the stored iterators.
 */
#include "platform/quic/crypto/token_store.h"

namespace platform::quic::crypto {

TokenStore::TokenStore(std::size_t max_names, std::size_t max_tokens_per_name)
    : max_names_(max_names), max_tokens_(max_tokens_per_name) {}

void TokenStore::insert(std::string_view server_name, std::vector<std::uint8_t> token) {
  if (max_names_ == 0 || max_tokens_ == 0) return;
  std::lock_guard lock(mutex_);
  auto it = index_.find(server_name);
  if (it == index_.end()) {
    if (lru_.size() >= max_names_) {
      // The index entry goes first, because its key views the name that pop_back destroys.
      index_.erase(lru_.back().name);
      lru_.pop_back();
    }
    lru_.push_front(Entry{std::string(server_name), {}});
    // The key must view the stored copy of the name, as the caller's string may be gone after this
    // call.
    it = index_.emplace(lru_.front().name, lru_.begin()).first;
  } else {
    lru_.splice(lru_.begin(), lru_, it->second);
  }
  auto& tokens = it->second->tokens;
  if (tokens.size() >= max_tokens_) tokens.erase(tokens.begin());
  tokens.push_back(std::move(token));
}

std::optional<std::vector<std::uint8_t>> TokenStore::take(std::string_view server_name) {
  std::lock_guard lock(mutex_);
  auto it = index_.find(server_name);
  if (it == index_.end()) return std::nullopt;
  auto entry = it->second;
  // An entry found here has a token: insert adds one to each entry it creates, and the code below
  // removes an entry once it is emptied.
  std::vector<std::uint8_t> token = std::move(entry->tokens.back());
  entry->tokens.pop_back();
  if (entry->tokens.empty()) {
    index_.erase(it);
    lru_.erase(entry);
  } else {
    lru_.splice(lru_.begin(), lru_, entry);
  }
  return token;
}

}  // namespace platform::quic::crypto

#pragma once
// The client's store of address-validation tokens that servers handed out (NEW_TOKEN), shared by all
// outgoing connections of an endpoint. Keeps at most 256 server names (least recently used dropped
// first) and at most 2 tokens per name (the oldest dropped first). Thread-safe.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::quic::crypto {

class TokenStore {
 public:
  static constexpr std::size_t kMaxServerNames = 256;
  static constexpr std::size_t kMaxTokensPerName = 2;

  explicit TokenStore(std::size_t max_names = kMaxServerNames,
                      std::size_t max_tokens_per_name = kMaxTokensPerName);

  // Remembers `token` for `server_name`.
  void insert(std::string_view server_name, std::vector<std::uint8_t> token);
  // Removes and returns the newest token for `server_name` (a token is used once).
  std::optional<std::vector<std::uint8_t>> take(std::string_view server_name);

 private:
  struct Entry {
    std::string name;
    std::vector<std::vector<std::uint8_t>> tokens;  // oldest first
  };
  std::size_t max_names_;
  std::size_t max_tokens_;
  std::mutex mutex_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace platform::quic::crypto

#pragma once
// The configured relay servers: `RelayConfig` for one server and `RelayMap`, the shared set of them
// ordered by URL that a relay transport configuration entry carries.
//
// A `RelayMap` is a shared handle: copies see one map behind one reader-writer lock. The built-in
// relay sets (presets) come with the endpoint; the relay transports read the map.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corvane/relay_url.h"

namespace corvane {

// QUIC address discovery against a relay, on this port.
struct RelayQuicConfig {
  std::uint16_t port = 0;
  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
  RelayUrl url;
  std::optional<RelayQuicConfig> quic;
  // A token the relay may ask for. Never printed.
  std::optional<std::string> auth_token;

  // "RelayConfig { url: RelayUrl(\"..\"), quic: Some(RelayQuicConfig { port: 7842 }), auth_token: None }";
  // a present token prints as Some(..).
  std::string debug() const;
  friend bool operator==(const RelayConfig&, const RelayConfig&) = default;
};

class RelayMap {
 public:
  // A new, empty map.
  RelayMap();
  // A new map holding `relays` (a later entry with the same URL replaces an earlier one).
  static RelayMap from_configs(std::vector<RelayConfig> relays);

  bool is_empty() const;
  std::size_t len() const;
  std::shared_ptr<const RelayConfig> get(const RelayUrl& url) const;
  // Adds or replaces the entry of `config.url`; returns the one it replaced.
  std::shared_ptr<const RelayConfig> insert(RelayConfig config);
  // The URLs in order.
  std::vector<RelayUrl> urls() const;
  // The entries in URL order.
  std::vector<std::shared_ptr<const RelayConfig>> relays() const;

  // Whether two handles share one map.
  bool same_map(const RelayMap& o) const noexcept { return inner_ == o.inner_; }

  // "RelayMap { relays: {RelayUrl(..): RelayConfig { .. }, ..} }".
  std::string debug() const;

 private:
  struct Inner {
    mutable std::shared_mutex mu;
    std::map<RelayUrl, std::shared_ptr<const RelayConfig>> relays;
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace corvane

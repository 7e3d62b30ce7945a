/*
 * Keeps relay entries in an ordered map behind a reader-writer lock that copies of a handle share.
 * A stored entry is immutable: an update swaps in a new pointer, so a reader holding the old entry
 * can go on using it without the lock. Lists are copied out under the lock and may be out of date
 * once returned.
 */
#include "corvane/relay_map.h"

#include <mutex>

#include "platform/text/debug_text.h"

namespace corvane {

using platform::text::DebugMap;
using platform::text::DebugStruct;

std::string RelayConfig::debug() const {
  std::optional<std::string> q;
  if (quic) q = DebugStruct("RelayQuicConfig").field("port", std::to_string(quic->port)).finish();
  return DebugStruct("RelayConfig")
      .field("url", url.debug())
      .field("quic", platform::text::debug_option(q))
      .field("auth_token", auth_token ? "Some(..)" : "None")
      .finish();
}

RelayMap::RelayMap() : inner_(std::make_shared<Inner>()) {}

RelayMap RelayMap::from_configs(std::vector<RelayConfig> relays) {
  RelayMap m;
  for (auto& r : relays) m.insert(std::move(r));
  return m;
}

bool RelayMap::is_empty() const {
  std::shared_lock lock(inner_->mu);
  return inner_->relays.empty();
}

std::size_t RelayMap::len() const {
  std::shared_lock lock(inner_->mu);
  return inner_->relays.size();
}

std::shared_ptr<const RelayConfig> RelayMap::get(const RelayUrl& url) const {
  std::shared_lock lock(inner_->mu);
  auto it = inner_->relays.find(url);
  return it == inner_->relays.end() ? nullptr : it->second;
}

std::shared_ptr<const RelayConfig> RelayMap::insert(RelayConfig config) {
  auto entry = std::make_shared<const RelayConfig>(std::move(config));
  std::unique_lock lock(inner_->mu);
  // For a new URL operator[] creates a null slot, so the exchange returns null. The key must be
  // read here, before entry is moved from.
  auto& slot = inner_->relays[entry->url];
  return std::exchange(slot, std::move(entry));
}

std::vector<RelayUrl> RelayMap::urls() const {
  std::shared_lock lock(inner_->mu);
  std::vector<RelayUrl> out;
  for (const auto& [url, _] : inner_->relays) out.push_back(url);
  return out;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::shared_lock lock(inner_->mu);
  std::vector<std::shared_ptr<const RelayConfig>> out;
  for (const auto& [_, cfg] : inner_->relays) out.push_back(cfg);
  return out;
}

std::string RelayMap::debug() const {
  DebugMap m;
  // relays() takes and releases the lock itself, so the formatting runs unlocked; locking here as
  // well would lock the same mutex twice on one thread.
  for (const auto& cfg : relays()) m.entry(cfg->url.debug(), cfg->debug());
  return DebugStruct("RelayMap").field("relays", m.finish()).finish();
}

}  // namespace corvane

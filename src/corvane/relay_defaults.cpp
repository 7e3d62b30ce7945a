#include "corvane/relay_defaults.h"

#include <cstdlib>
#include <cstdint>
#include <optional>

#include "platform/text/utf8.h"

namespace corvane {

namespace {

RelayMap map_of(std::initializer_list<const char*> urls) {
  std::vector<RelayConfig> configs;
  for (const char* u : urls) {
    auto url = RelayUrl::parse(u);
    // The table is constant: a URL that does not parse is a fault of this file.
    if (!url) std::abort();
    configs.push_back(RelayConfig{*url, RelayQuicConfig{kDefaultRelayQuicPort}, std::nullopt});
  }
  return RelayMap::from_configs(std::move(configs));
}

}  // namespace

RelayMap default_relay_map() {
  return map_of({"https://use1.relay.kestrune.invalid.", "https://usw1.relay.kestrune.invalid.",
                 "https://euc1.relay.kestrune.invalid.", "https://aps1.relay.kestrune.invalid."});
}

RelayMap staging_relay_map() {
  return map_of({"https://use1.staging-relay.kestrune.invalid.", "https://euc1.staging-relay.kestrune.invalid."});
}

std::optional<RelayMap> RelayMode::relay_map() const {
  if (std::holds_alternative<Default>(value)) return default_relay_map();
  if (std::holds_alternative<Staging>(value)) return staging_relay_map();
  if (const auto* c = std::get_if<Custom>(&value)) return c->map;
  return std::nullopt;
}

std::string RelayMode::debug() const {
  if (std::holds_alternative<Disabled>(value)) return "Disabled";
  if (std::holds_alternative<Default>(value)) return "Default";
  if (std::holds_alternative<Staging>(value)) return "Staging";
  return "Custom(" + std::get<Custom>(value).map.debug() + ")";
}

RelayMode relay_mode_from_value(const char* value) {
  if (value == nullptr || *value == '\0' || !platform::text::is_valid_utf8(std::string_view(value)))
    return RelayMode::default_set();
  return RelayMode::staging();
}

RelayMode relay_mode_from_env() { return relay_mode_from_value(std::getenv("CORVANE_FORCE_STAGING_RELAYS")); }

}  // namespace corvane

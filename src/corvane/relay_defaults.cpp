#include "corvane/relay_defaults.h"

#include <cstdlib>
#include <cstdint>
#include <optional>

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

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut off
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += n + 1;
  }
  return true;
}

RelayMode relay_mode_from_value(const char* value) {
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return RelayMode::default_set();
  return RelayMode::staging();
}

RelayMode relay_mode_from_env() { return relay_mode_from_value(std::getenv("CORVANE_FORCE_STAGING_RELAYS")); }

}  // namespace corvane

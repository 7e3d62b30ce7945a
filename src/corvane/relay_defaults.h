#pragma once
// The built-in relay servers, the relay mode an endpoint builder is given and the environment
// switch that moves a whole process onto the staging servers.
//
// The host names are the deployment's: they live in this one table, under the reserved ".invalid"
// domain, so that nothing built from this tree reaches a real server by accident. Every entry is
// "https://" + an absolute host name (trailing dot), QUIC address discovery on port 7842, no token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/relay_map.h"

namespace corvane {

inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;

// Production: use1, usw1, euc1, aps1. Each call builds a new map.
RelayMap default_relay_map();
// Staging: use1, euc1. Each call builds a new map.
RelayMap staging_relay_map();

struct RelayMode {
  struct Disabled {};
  struct Default {};
  struct Staging {};
  struct Custom {
    RelayMap map;  // shared, not copied
  };
  std::variant<Disabled, Default, Staging, Custom> value;

  static RelayMode disabled() { return {Disabled{}}; }
  static RelayMode default_set() { return {Default{}}; }
  static RelayMode staging() { return {Staging{}}; }
  static RelayMode custom(RelayMap map) { return {Custom{std::move(map)}}; }
  // The map the mode stands for (a new one for Default and Staging); none for Disabled.
  std::optional<RelayMap> relay_map() const;
  // "Disabled", "Default", "Staging", "Custom(RelayMap { .. })".
  std::string debug() const;
};

// Staging when CORVANE_FORCE_STAGING_RELAYS is set to non-empty, valid UTF-8 text (whatever it
// says: "0" and "false" too), else Default.
RelayMode relay_mode_from_env();
// The same test on a given value (none: the variable is not set).
RelayMode relay_mode_from_value(const char* value);

}  // namespace corvane

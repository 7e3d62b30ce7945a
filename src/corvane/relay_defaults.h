#pragma once
// The built-in relay servers, the relay mode an endpoint builder is given, and the two environment
// settings: CORVANE_RELAYS, self-hosted relays in place of the built-in ones, and the switch that
// moves a whole process onto the staging servers.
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
#include "platform/error/stack_error.h"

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

// A CORVANE_RELAYS value that cannot be used; the message names the variable, the entry's number
// (from 1) and its text, and what is wrong with it.
class RelaySettingError : public platform::error::StackError {
 public:
  explicit RelaySettingError(std::string message,
                             platform::error::ErrorLocation where = platform::error::ErrorLocation::current())
      : StackError("RelaySettingError", "", std::move(message), where) {}
};

// CORVANE_RELAYS first: set to non-empty text, it is the whole relay set (`Custom`), whatever the
// staging switch says. Entries are separated by ",", blanks around an entry ignored; each is
// "https://HOST[:PORT][/]" (HOST a DNS name, trailing dot allowed, an IPv4 literal or a bracketed
// IPv6 one), optionally followed by ";quic=PORT" or ";quic=off" (QUIC address discovery on that
// port, or none; without it on kDefaultRelayQuicPort), never with a token. Any fault fails the
// whole setting: nothing is ignored.
// Unset or empty: Staging when CORVANE_FORCE_STAGING_RELAYS is set to non-empty, valid UTF-8 text
// (whatever it says: "0" and "false" too), else Default.
platform::error::Result<RelayMode, RelaySettingError> relay_mode_from_env();
// The same on given values of CORVANE_RELAYS and CORVANE_FORCE_STAGING_RELAYS (null: not set).
platform::error::Result<RelayMode, RelaySettingError> relay_mode_from_value(const char* relays,
                                                                            const char* force_staging);

}  // namespace corvane

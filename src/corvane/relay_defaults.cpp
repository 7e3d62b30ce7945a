/*
 * Turns two settings into a RelayMode, and a RelayMode into the relay map it stands for. A
 * non-empty relay list is split at commas and each entry is checked in turn; the first fault ends
 * the parse with an error naming that entry, so only a list that passes whole becomes a custom
 * map. Without a list, the second setting chooses between the two built-in sets.
 */
#include "corvane/relay_defaults.h"

#include <boost/url/parse.hpp>

#include <charconv>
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
  // Copying the handle shares the map, so an insert through the result also shows in this mode's
  // own map.
  if (const auto* c = std::get_if<Custom>(&value)) return c->map;
  return std::nullopt;
}

std::string RelayMode::debug() const {
  if (std::holds_alternative<Disabled>(value)) return "Disabled";
  if (std::holds_alternative<Default>(value)) return "Default";
  if (std::holds_alternative<Staging>(value)) return "Staging";
  return "Custom(" + std::get<Custom>(value).map.debug() + ")";
}

namespace {

constexpr const char* kRelaysSettingVar = "CORVANE_RELAYS";

// Strips only spaces and tabs; a line break stays part of the entry. The result is a view into the
// caller's text.
std::string_view setting_trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A port of 1 to 65535 written in decimal digits.
std::optional<std::uint16_t> setting_port_of(std::string_view text) {
  unsigned value = 0;
  // Five digits at most keep the value at 99999 or below, so it cannot overflow, and the range
  // check below then refuses 65536 and up. Leading zeros pass: "00443" gives 443. The end check
  // refuses trailing text such as "80x".
  if (text.empty() || text.size() > 5) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Labels of letters, digits and inner hyphens, 1 to 63 bytes each, 253 in all without the trailing
// dot; the last label not all digits (that would read as an IPv4 address).
bool setting_is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool last_numeric = false;
  std::size_t start = 0;
  // The "<=" gives the text after a final dot its own turn: "a.." loses one dot above, leaving
  // "a.", and the empty label found at start 2 is refused.
  while (start <= name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    // Starts afresh for each label, so only the last one counts: "10.relay" passes and "relay.10"
    // does not.
    last_numeric = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      last_numeric = last_numeric && digit;
    }
    start = dot + 1;
  }
  return !last_numeric;
}

// One entry's relay, or what is wrong with it (the part of the message after the entry's name).
platform::error::Result<RelayConfig, std::string> parse_relay_setting_entry(std::string_view entry) {
  using platform::error::unexpected;
  if (entry.empty()) return unexpected(std::string("the entry is empty"));
  // Only the first ";" splits the entry. A second option stays in the value, so
  // ";quic=7842;quic=off" is refused as a bad port.
  const std::size_t semi = entry.find(';');
  const std::string_view url_text = entry.substr(0, semi);
  std::optional<RelayQuicConfig> quic = RelayQuicConfig{kDefaultRelayQuicPort};
  if (semi != std::string_view::npos) {
    const std::string_view option = entry.substr(semi + 1);
    if (!option.starts_with("quic=")) return unexpected("unknown option \"" + std::string(option) + "\"");
    const std::string_view value = option.substr(5);
    if (value == "off") {
      quic.reset();
    } else {
      auto port = setting_port_of(value);
      if (!port) return unexpected(std::string("the QUIC port must be in 1 to 65535 (or \"off\")"));
      quic = RelayQuicConfig{*port};
    }
  }

  // The parts are checked on the text as written, because RelayUrl::parse below would accept other
  // schemes, user info and a query.
  auto parsed = boost::urls::parse_uri(url_text);
  if (!parsed) return unexpected(std::string("the URL does not parse"));
  const boost::urls::url_view& url = *parsed;
  std::string scheme(url.scheme());
  // The parsed view keeps the scheme's original case, so it is lowered first and "HTTPS" is
  // accepted too.
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (scheme != "https") return unexpected(std::string("the scheme must be https"));
  if (url.has_userinfo()) return unexpected(std::string("user info is not allowed"));
  if (url.has_query()) return unexpected(std::string("a query is not allowed"));
  if (url.has_fragment()) return unexpected(std::string("a fragment is not allowed"));
  if (!url.encoded_path().empty() && url.encoded_path() != "/")
    return unexpected(std::string("the path must be empty or \"/\""));
  const auto host_type = url.host_type();
  // A host of type name can hold characters that no DNS name has, hence the extra check. It reads
  // the encoded form, so a percent escape is refused at its "%".
  const bool host_ok = host_type == boost::urls::host_type::ipv4 || host_type == boost::urls::host_type::ipv6 ||
                       (host_type == boost::urls::host_type::name && setting_is_dns_name(url.encoded_host()));
  if (!url.has_authority() || !host_ok)
    return unexpected(std::string("the host must be a DNS name, an IPv4 address or a bracketed IPv6 address"));
  if (url.has_port() && !setting_port_of(url.port())) return unexpected(std::string("the port must be in 1 to 65535"));

  auto relay_url = RelayUrl::parse(url_text);
  if (!relay_url) return unexpected(std::string("the URL does not parse"));
  return RelayConfig{std::move(*relay_url), quic, std::nullopt};
}

platform::error::Result<RelayMap, RelaySettingError> parse_relay_setting(std::string_view value) {
  if (!platform::text::is_valid_utf8(value))
    return platform::error::unexpected(RelaySettingError(std::string(kRelaysSettingVar) + " is not valid UTF-8"));
  std::vector<RelayConfig> configs;
  std::size_t number = 0;
  std::size_t start = 0;
  // The "<=" also visits the empty text after a trailing comma, so a list of one relay and a comma
  // fails with entry 2 reported as empty.
  while (start <= value.size()) {
    const std::size_t comma = std::min(value.find(',', start), value.size());
    const std::string_view entry = setting_trim_blanks(value.substr(start, comma - start));
    start = comma + 1;
    ++number;
    auto fail = [&](const std::string& what) {
      return platform::error::unexpected(RelaySettingError(std::string(kRelaysSettingVar) + " entry " + std::to_string(number) +
                                                           " (\"" + std::string(entry) + "\"): " + what));
    };
    auto config = parse_relay_setting_entry(entry);
    if (!config) return fail(config.error());
    for (std::size_t i = 0; i < configs.size(); ++i)
      if (configs[i].url == config->url) return fail("names the same relay as entry " + std::to_string(i + 1));
    configs.push_back(std::move(*config));
  }
  return RelayMap::from_configs(std::move(configs));
}

}  // namespace

platform::error::Result<RelayMode, RelaySettingError> relay_mode_from_value(const char* relays,
                                                                            const char* force_staging) {
  // An empty list counts as unset and falls through to the staging switch; a list of blanks does
  // not, and fails as an empty entry.
  if (relays != nullptr && *relays != '\0') {
    auto map = parse_relay_setting(relays);
    if (!map) return platform::error::unexpected(std::move(map.error()));
    return RelayMode::custom(std::move(*map));
  }
  // Text that is not valid UTF-8 leaves the switch off without an error, whereas in the relay list
  // it fails the call.
  if (force_staging == nullptr || *force_staging == '\0' || !platform::text::is_valid_utf8(std::string_view(force_staging)))
    return RelayMode::default_set();
  return RelayMode::staging();
}

platform::error::Result<RelayMode, RelaySettingError> relay_mode_from_env() {
  // Both pointers lead into the process environment, so no other thread may change it until this
  // call returns.
  return relay_mode_from_value(std::getenv(kRelaysSettingVar), std::getenv("CORVANE_FORCE_STAGING_RELAYS"));
}

}  // namespace corvane

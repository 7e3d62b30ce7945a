#pragma once
// The two relay protocol versions and their negotiation in the websocket upgrade: the client offers
// both in `sec-websocket-protocol`, version 2 first; the relay answers with exactly one. The version
// only decides whether Health (V1) or Status (V2) frames are accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_relay::protos {

enum class RelayProtocolVersion : std::uint8_t { V1, V2 };

// "corvane-relay-v1" / "corvane-relay-v2".
std::string_view relay_protocol_version_text(RelayProtocolVersion v) noexcept;

// The value the client offers: "corvane-relay-v2, corvane-relay-v1" (a fresh string each call).
std::string relay_protocol_version_header_value();

// The version the relay's header names, compared as a whole, byte for byte: no trimming, no case
// folding, no list. Anything else gives none (the caller refuses the connection).
std::optional<RelayProtocolVersion> parse_relay_protocol_version(std::string_view header) noexcept;

}  // namespace corvane_relay::protos

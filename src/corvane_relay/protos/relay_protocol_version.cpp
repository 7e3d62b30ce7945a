/*
 * Turns protocol versions into their wire names and back, with the client's offer built from the
 * same two constants, so offer and parser always agree on the spelling.
 */
#include "corvane_relay/protos/relay_protocol_version.h"

namespace corvane_relay::protos {

namespace {
constexpr std::string_view kV1 = "corvane-relay-v1";
constexpr std::string_view kV2 = "corvane-relay-v2";
}  // namespace

std::string_view relay_protocol_version_text(RelayProtocolVersion v) noexcept {
  // A value other than V1 yields the V2 text.
  return v == RelayProtocolVersion::V1 ? kV1 : kV2;
}

std::string relay_protocol_version_header_value() { return std::string(kV2) + ", " + std::string(kV1); }

std::optional<RelayProtocolVersion> parse_relay_protocol_version(std::string_view header) noexcept {
  if (header == kV1) return RelayProtocolVersion::V1;
  if (header == kV2) return RelayProtocolVersion::V2;
  return std::nullopt;
}

}  // namespace corvane_relay::protos

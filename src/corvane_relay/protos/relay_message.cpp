/*
 * Decodes the relay's status byte and renders statuses and messages as text. Both message types
 * hold a variant, and their `debug` visits it with one lambda for each alternative, so an
 * alternative without a lambda fails to compile. Nested values render themselves, and the outer
 * text is built around them.
 */
#include "corvane_relay/protos/relay_message.h"

#include "platform/text/debug_text.h"

namespace corvane_relay::protos {

namespace {

namespace text = platform::text;

// Takes the bare data because the two message types have distinct Ping and Pong structs.
// `std::to_string` promotes each byte to int, so 65 prints as "65" and not as a letter.
std::string debug_ping(std::string_view name, const PingData& data) {
  text::DebugList list;
  for (auto b : data) list.entry(std::to_string(b));
  return text::DebugTuple(name).field(list.finish()).finish();
}

// Joins several lambdas into one visitor. Without the using-declaration, a call would be ambiguous
// between the base classes.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the template arguments be deduced from the lambdas, whose types cannot be written out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// An unfamiliar byte is not an error: payload 07 ff gives Unknown with byte 7, so the frame is
// still accepted. Only an empty payload fails.
platform::error::Result<RelayServerStatus, RelayFrameError> RelayServerStatus::from_bytes(
    std::span<const std::uint8_t> payload) {
  if (payload.empty()) return platform::error::unexpected(RelayFrameError::invalid_frame());
  const std::uint8_t b = payload[0];
  const Kind kind = b == 0 ? Kind::Healthy : b == 1 ? Kind::SameEndpointIdConnected : Kind::Unknown;
  return RelayServerStatus{kind, b};
}

std::string RelayServerStatus::display() const {
  switch (kind) {
    case Kind::Healthy:
      return "The connection is healthy and has recovered from previous problems";
    case Kind::SameEndpointIdConnected:
      return "Another endpoint connected with the same endpoint id. No more messages will be received.";
    case Kind::Unknown:
      break;
  }
  // Reached through the `break` of Unknown; the kept byte is what tells one unknown status from
  // another.
  return "Unsupported health message (" + std::to_string(byte) + ")";
}

std::string RelayServerStatus::debug() const {
  switch (kind) {
    case Kind::Healthy:
      return "Healthy";
    case Kind::SameEndpointIdConnected:
      return "SameEndpointIdConnected";
    case Kind::Unknown:
      break;
  }
  return "Unknown(" + std::to_string(byte) + ")";
}

// Inside this member, `Datagrams` names the nested struct with the sender's id, not the
// namespace-level type it wraps.
std::string RelayMessage::debug() const {
  return std::visit(
      Overloaded{
          [](const Datagrams& m) {
            return text::DebugStruct("Datagrams")
                .field("remote_endpoint_id", m.remote_endpoint_id.debug())
                .field("datagrams", m.datagrams.debug())
                .finish();
          },
          [](const EndpointGone& m) { return text::DebugTuple("EndpointGone").field(m.id.debug()).finish(); },
          [](const Ping& m) { return debug_ping("Ping", m.data); },
          [](const Pong& m) { return debug_ping("Pong", m.data); },
          [](const Health& m) { return text::DebugStruct("Health").field("problem", text::debug_str(m.problem)).finish(); },
          [](const Restarting& m) {
            return text::DebugStruct("Restarting")
                .field("reconnect_in", text::debug_duration(m.reconnect_in))
                .field("try_for", text::debug_duration(m.try_for))
                .finish();
          },
          [](const Status& m) { return text::DebugTuple("Status").field(m.status.debug()).finish(); },
      },
      value);
}

// Here the id is the destination, where the relay's message has the remote sender.
std::string ClientToRelayMessage::debug() const {
  return std::visit(Overloaded{
                        [](const Datagrams& m) {
                          return text::DebugStruct("Datagrams")
                              .field("destination", m.destination.debug())
                              .field("datagrams", m.datagrams.debug())
                              .finish();
                        },
                        [](const Ping& m) { return debug_ping("Ping", m.data); },
                        [](const Pong& m) { return debug_ping("Pong", m.data); },
                    },
                    value);
}

}  // namespace corvane_relay::protos

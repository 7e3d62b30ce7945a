#pragma once
// The frames of an established relay connection, decoded: `RelayMessage` (relay to client) and
// `ClientToRelayMessage` (client to relay), and the relay's verdict `RelayServerStatus`.

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "corvane/public_key.h"
#include "corvane_relay/protos/datagrams.h"
#include "corvane_relay/protos/relay_frame_error.h"
#include "platform/error/error.h"

namespace corvane_relay::protos {

using PingData = std::array<std::uint8_t, 8>;

// One status byte: 0 Healthy, 1 SameEndpointIdConnected, any other byte Unknown (kept).
struct RelayServerStatus {
  enum class Kind : std::uint8_t { Healthy, SameEndpointIdConnected, Unknown };
  Kind kind = Kind::Healthy;
  std::uint8_t byte = 0;  // the byte read (for Unknown the one that names it)

  // The first byte of a Status payload; further bytes are ignored. InvalidFrame when empty.
  static platform::error::Result<RelayServerStatus, RelayFrameError> from_bytes(std::span<const std::uint8_t> payload);

  // "The connection is healthy and has recovered from previous problems", "Another endpoint connected
  // with the same endpoint id. No more messages will be received.", "Unsupported health message (7)".
  std::string display() const;
  // "Healthy", "SameEndpointIdConnected", "Unknown(7)".
  std::string debug() const;
  friend bool operator==(const RelayServerStatus&, const RelayServerStatus&) = default;
};

struct RelayMessage {
  struct Datagrams {
    corvane::EndpointId remote_endpoint_id;
    ::corvane_relay::protos::Datagrams datagrams;
    friend bool operator==(const Datagrams&, const Datagrams&) = default;
  };
  struct EndpointGone {
    corvane::EndpointId id;
    friend bool operator==(const EndpointGone&, const EndpointGone&) = default;
  };
  struct Ping {
    PingData data;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    PingData data;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  struct Health {
    std::string problem;  // relay-chosen text, valid UTF-8
    friend bool operator==(const Health&, const Health&) = default;
  };
  struct Restarting {
    std::chrono::milliseconds reconnect_in;
    std::chrono::milliseconds try_for;
    friend bool operator==(const Restarting&, const Restarting&) = default;
  };
  struct Status {
    RelayServerStatus status;
    friend bool operator==(const Status&, const Status&) = default;
  };

  std::variant<Datagrams, EndpointGone, Ping, Pong, Health, Restarting, Status> value;

  // "Datagrams { remote_endpoint_id: PublicKey(..), datagrams: Datagrams { .. } }", "EndpointGone(
  // PublicKey(..))", "Ping([1, 2, ..])", "Health { problem: \"..\" }", "Restarting { reconnect_in: 1.5s,
  // try_for: 10s }", "Status(Healthy)".
  std::string debug() const;
  friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

struct ClientToRelayMessage {
  struct Datagrams {
    corvane::EndpointId destination;
    ::corvane_relay::protos::Datagrams datagrams;
    friend bool operator==(const Datagrams&, const Datagrams&) = default;
  };
  struct Ping {
    PingData data;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  struct Pong {
    PingData data;
    friend bool operator==(const Pong&, const Pong&) = default;
  };

  std::variant<Datagrams, Ping, Pong> value;

  std::string debug() const;
  friend bool operator==(const ClientToRelayMessage&, const ClientToRelayMessage&) = default;
};

}  // namespace corvane_relay::protos

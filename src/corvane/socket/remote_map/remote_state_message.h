#pragma once
// `RemoteStateMessage`: what the socket, the endpoint and the remote map send a device's remote-state
// actor, through the inbox sender the remote map keeps for that device.
//
// Least form: the messages and their log forms. The actor that handles them comes with the remote
// state (its stand-in with the remote map).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/address_lookup/address_lookup.h"
#include "corvane/endpoint_addr.h"
#include "platform/async/oneshot.h"
#include "platform/quic/driver/connection.h"

namespace corvane::socket::transports {
class TransportsSender;
}

namespace corvane::socket::remote_map {

class PathWatcher;  // a connection's path watcher (remote state)

// One datagram of a transmit, owned.
struct OwnedTransmit {
  std::optional<std::uint8_t> ecn;
  std::vector<std::uint8_t> contents;
  std::optional<std::uint16_t> segment_size;
};

// What a remote-info request is answered with.
struct RemoteInfo {
  struct PathInfo {
    TransportAddr addr;
    bool inactive = true;  // false only while the path is open
  };
  EndpointId endpoint_id;
  std::vector<PathInfo> paths;
};

// Success once the remote has addressing information, else why not.
using ResolveReply = platform::error::Result<void, address_lookup::AddressLookupError>;

struct RemoteStateMessage {
  // A datagram for the device, with the sender to send it on once a path is chosen.
  struct SendDatagram {
    std::unique_ptr<transports::TransportsSender> sender;
    OwnedTransmit transmit;
  };
  // A new connection to the device; answered with its path watcher.
  struct AddConnection {
    platform::quic::driver::Connection connection;
    platform::async::OneshotSender<std::shared_ptr<PathWatcher>> reply;
  };
  // Addresses the caller knows for the device; answered once it has some (or why not).
  struct ResolveRemote {
    EndpointAddr addr;
    platform::async::OneshotSender<ResolveReply> reply;
  };
  struct RemoteInfoRequest {
    platform::async::OneshotSender<RemoteInfo> reply;
  };
  struct NetworkChange {
    bool is_major = false;
  };

  std::variant<SendDatagram, AddConnection, ResolveRemote, RemoteInfoRequest, NetworkChange> value;

  // "SendDatagram(..)", "AddConnection(<connection's stable id>)", "ResolveRemote(..)",
  // "RemoteInfo(OneshotSender { .. })", "NetworkChange { is_major: true }".
  std::string debug() const;
};

}  // namespace corvane::socket::remote_map

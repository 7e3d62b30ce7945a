/*
 * Turns one binary message from the relay into a typed `RelayMessage` or an error, and a client
 * message into the bytes to send. Decoding narrows step by step: read the type, bound the size,
 * refuse types a relay does not send, then check the payload in the switch. Neither direction
 * keeps state between calls; the key cache is passed in by the caller. The encoder and its size
 * function must change together.
 */
#include "corvane_relay/protos/relay_frame.h"

#include <cstring>

#include "platform/text/utf8.h"

namespace corvane_relay::protos {

namespace {

using platform::error::unexpected;
using Decoded = platform::error::Result<RelayMessage, RelayFrameError>;

// Big-endian read; the caller ensures four readable bytes. Widening before the shift matters,
// since a byte of 0x80 or more shifted by 24 would not fit a signed int. Bytes 00 00 05 dc give
// 1500.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Both callers check the length first, so a wrong size is reported as InvalidFrame and a refused
// key as InvalidPublicKey, with the key error as its source.
platform::error::Result<corvane::PublicKey, RelayFrameError> endpoint_id(const KeyCache& keys,
                                                                         std::span<const std::uint8_t> bytes) {
  auto key = keys.key_from_slice(bytes);
  if (!key) return unexpected(RelayFrameError::invalid_public_key(std::move(key.error())));
  return *key;
}

}  // namespace

Decoded decode_relay_frame(platform::codec::SharedBytes message, RelayProtocolVersion version, const KeyCache& keys) {
  auto head = read_frame_type(message.span());
  if (!head) return unexpected(RelayFrameError::frame_type_error(std::move(head.error())));
  // The limit leaves out the type: with a one-byte type, a message of 65,537 bytes still passes.
  const std::size_t len = message.size() - head->type_len;
  if (len > kMaxPacketSize) return unexpected(RelayFrameError::frame_too_large(len));
  const FrameType type = head->type;
  // Relies on the numeric order of the enum: each value up to 5 is refused here, before its
  // payload is looked at.
  if (static_cast<std::uint8_t>(type) <= static_cast<std::uint8_t>(FrameType::ClientToRelayDatagramBatch)) {
    return unexpected(RelayFrameError::invalid_frame_type(type));
  }
  const std::span<const std::uint8_t> payload = message.span().subspan(head->type_len);
  switch (type) {
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
      // `first` on a shorter span would be undefined behaviour, so this check must stay ahead of
      // it.
      if (payload.size() < corvane::PublicKey::kLength) return unexpected(RelayFrameError::invalid_frame());
      auto id = endpoint_id(keys, payload.first(corvane::PublicKey::kLength));
      if (!id) return unexpected(std::move(id.error()));
      // The offset counts from the start of the message, not of `payload`, hence the added type
      // length.
      auto d = Datagrams::from_bytes(message.slice_from(head->type_len + corvane::PublicKey::kLength),
                                     type == FrameType::RelayToClientDatagramBatch);
      if (!d) return unexpected(std::move(d.error()));
      return RelayMessage{RelayMessage::Datagrams{*id, std::move(*d)}};
    }
    case FrameType::EndpointGone: {
      if (payload.size() != corvane::PublicKey::kLength) return unexpected(RelayFrameError::invalid_frame());
      auto id = endpoint_id(keys, payload);
      if (!id) return unexpected(std::move(id.error()));
      return RelayMessage{RelayMessage::EndpointGone{*id}};
    }
    case FrameType::Ping:
    case FrameType::Pong: {
      // The exact size also keeps the copy within the payload.
      if (payload.size() != 8) return unexpected(RelayFrameError::invalid_frame());
      PingData data;
      std::memcpy(data.data(), payload.data(), data.size());
      if (type == FrameType::Ping) return RelayMessage{RelayMessage::Ping{data}};
      return RelayMessage{RelayMessage::Pong{data}};
    }
    case FrameType::Health: {
      // The version is checked before the text, so Health on V2 gives FrameNotAllowedInVersion
      // even when its text is malformed.
      if (version == RelayProtocolVersion::V2) return unexpected(RelayFrameError::frame_not_allowed_in_version());
      if (!platform::text::is_valid_utf8(payload)) {
        return unexpected(RelayFrameError::invalid_protocol_message_encoding(Utf8Error::of(payload)));
      }
      return RelayMessage{RelayMessage::Health{std::string(payload.begin(), payload.end())}};
    }
    case FrameType::Restarting: {
      // Two 32-bit millisecond counts, the reconnect delay first. 00 00 05 dc 00 00 27 10 means
      // reconnect in 1.5 s, try for 10 s.
      if (payload.size() != 8) return unexpected(RelayFrameError::invalid_frame());
      return RelayMessage{RelayMessage::Restarting{std::chrono::milliseconds(be32(payload.data())),
                                                   std::chrono::milliseconds(be32(payload.data() + 4))}};
    }
    case FrameType::Status: {
      if (version == RelayProtocolVersion::V1) return unexpected(RelayFrameError::frame_not_allowed_in_version());
      auto status = RelayServerStatus::from_bytes(payload);
      if (!status) return unexpected(std::move(status.error()));
      return RelayMessage{RelayMessage::Status{*status}};
    }
    default:
      break;
  }
  // Every type up to 5 was refused above and read_frame_type admits nothing above 13.
  return unexpected(RelayFrameError::invalid_frame_type(type));
}

// A batch with 1200 content bytes takes 34 + 2 + 1200 = 1236. The 9 is the type byte and the 8
// ping bytes.
std::size_t client_frame_size(const ClientToRelayMessage& msg) noexcept {
  if (const auto* d = std::get_if<ClientToRelayMessage::Datagrams>(&msg.value)) {
    return kClientDatagramHeadSize + (d->datagrams.segment_size ? 2 : 0) + d->datagrams.contents.size();
  }
  return 9;
}

std::vector<std::uint8_t> encode_client_frame(const ClientToRelayMessage& msg) {
  std::vector<std::uint8_t> out;
  out.reserve(client_frame_size(msg));
  if (const auto* d = std::get_if<ClientToRelayMessage::Datagrams>(&msg.value)) {
    const auto& dg = d->datagrams;
    // The type must agree with the optional size field below, as it is what tells a batch from a
    // single datagram.
    out.push_back(static_cast<std::uint8_t>(dg.segment_size ? FrameType::ClientToRelayDatagramBatch
                                                            : FrameType::ClientToRelayDatagram));
    const auto& id = d->destination.as_bytes();
    out.insert(out.end(), id.begin(), id.end());
    out.push_back(dg.ecn & 0x03);
    // High byte first: 1200 is 0x04b0 and goes out as 04 b0.
    if (dg.segment_size) {
      out.push_back(static_cast<std::uint8_t>(*dg.segment_size >> 8));
      out.push_back(static_cast<std::uint8_t>(*dg.segment_size));
    }
    out.insert(out.end(), dg.contents.data(), dg.contents.data() + dg.contents.size());
    return out;
  }
  // Datagrams returned above, so what is not a Ping must be a Pong. Another alternative in the
  // variant would make `std::get` throw here.
  const bool ping = std::holds_alternative<ClientToRelayMessage::Ping>(msg.value);
  const PingData& data =
      ping ? std::get<ClientToRelayMessage::Ping>(msg.value).data : std::get<ClientToRelayMessage::Pong>(msg.value).data;
  out.push_back(static_cast<std::uint8_t>(ping ? FrameType::Ping : FrameType::Pong));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace corvane_relay::protos

#pragma once
// The relay frame codec: decoding what a relay sends after the handshake, encoding what the client
// sends. Pure functions over bytes (no I/O); one frame per binary websocket message. The layout is in
// docs/formats/relay-frames.md.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "corvane_relay/key_cache.h"
#include "corvane_relay/protos/relay_frame_error.h"
#include "corvane_relay/protos/relay_message.h"
#include "corvane_relay/protos/relay_protocol_version.h"
#include "platform/codec/shared_bytes.h"

namespace corvane_relay::protos {

// The most payload bytes a received frame may carry after its type, and the most bytes a frame the
// client sends may take in all, its type byte included.
inline constexpr std::size_t kMaxPacketSize = 65536;
// Type byte, 32-byte endpoint id, ECN byte: the head of a client datagram frame.
inline constexpr std::size_t kClientDatagramHeadSize = 34;

// Decodes one received message. Checks, in this order, the first failure ending it:
//   1. the frame type (FrameTypeError);
//   2. the size: more than kMaxPacketSize bytes after the type, whatever the type (FrameTooLarge);
//   3. types 0 to 5, the handshake and client-to-relay ones (InvalidFrameType);
//   4. the payload of the type: sizes (InvalidFrame), endpoint ids through `keys` (InvalidPublicKey),
//      Health only on V1 and Status only on V2 (FrameNotAllowedInVersion), Health text UTF-8
//      (InvalidProtocolMessageEncoding).
// Datagram contents are slices of `message`; nothing is copied but the 8-byte ping data and text.
platform::error::Result<RelayMessage, RelayFrameError> decode_relay_frame(platform::codec::SharedBytes message,
                                                                          RelayProtocolVersion version,
                                                                          const KeyCache& keys);

// The bytes `encode_client_frame` makes of `msg`: 9 for Ping and Pong; 34, 2 more with a segment
// size, plus the contents for Datagrams.
std::size_t client_frame_size(const ClientToRelayMessage& msg) noexcept;

// One message, in one allocation of exactly its size: type byte (Ping 9, Pong 10, Datagrams 5 with a
// segment size, else 4), then the 8 bytes, or the destination id, the ECN byte, the big-endian
// segment size when present and the contents. Infallible: the size and empty-contents checks are the
// sender's (RelayConn), made before this.
std::vector<std::uint8_t> encode_client_frame(const ClientToRelayMessage& msg);

}  // namespace corvane_relay::protos

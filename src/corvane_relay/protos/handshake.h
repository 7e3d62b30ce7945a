#pragma once
// The relay handshake: the client proves it holds the secret key of its endpoint id, either by a
// signature over TLS keying material sent in the upgrade request (`KeyMaterialClientAuth`, made by
// client/tls_key_export.h) or by answering the relay's challenge with a `ClientAuth` frame. The relay
// confirms or denies. docs/formats/relay-frames.md has the payloads.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane/public_key.h"
#include "corvane/secret_key.h"
#include "platform/error/stack_error.h"
#include "corvane_relay/protos/frame_type.h"
#include "corvane_relay/protos/websocket.h"
#include "platform/codec/decode_error.h"
#include "platform/codec/shared_bytes.h"

namespace corvane_relay::protos {

// The BLAKE3 derive-key context under which a challenge is signed.
inline constexpr std::string_view kChallengeSignatureContext = "corvane-relay handshake v1 challenge signature";
// The TLS exporter label of the upgrade header's proof.
inline constexpr std::string_view kKeyExportLabel = "corvane-relay handshake v1";
// The upgrade request header carrying `KeyMaterialClientAuth::into_header_value`.
inline constexpr std::string_view kClientAuthHeader = "x-corvane-relay-client-auth-v1";

inline constexpr std::size_t kChallengeSize = 16;

// The answer to a challenge: the ClientAuth frame's payload, the key then the 64-byte signature
// (its length 64 as the varint byte 0x40 in front): 97 bytes.
struct ClientAuth {
  corvane::PublicKey public_key;
  std::array<std::uint8_t, 64> signature;

  std::vector<std::uint8_t> serialize() const;
};

// The proof in the upgrade header: a signature over bytes 0 to 15 of 32 bytes of TLS keying material,
// and bytes 16 to 31 as the suffix. Serialized key · 0x40 · signature · suffix (113 bytes).
struct KeyMaterialClientAuth {
  corvane::PublicKey public_key;
  std::array<std::uint8_t, 64> signature;
  std::array<std::uint8_t, 16> key_material_suffix;

  std::vector<std::uint8_t> serialize() const;
  // The header value: unpadded URL-safe base64 of the 113 bytes, always 151 characters.
  std::string into_header_value() const;
};

// Signs BLAKE3 derive_key(kChallengeSignatureContext, challenge) with `key` (Ed25519).
ClientAuth sign_challenge(const corvane::SecretKey& key, std::span<const std::uint8_t, kChallengeSize> challenge);

// The challenge: the first 16 bytes (more are ignored); UnexpectedEnd when shorter.
platform::error::Result<std::array<std::uint8_t, kChallengeSize>, platform::codec::DecodeError> decode_server_challenge(
    std::span<const std::uint8_t> payload);
// The denial's reason: a LEB128 length (at most 10 bytes, the tenth at most 1) and that many bytes of
// UTF-8 (bytes after it are ignored). UnexpectedEnd, VarintOverflow or InvalidUtf8.
platform::error::Result<std::string, platform::codec::DecodeError> decode_server_denies_auth(
    std::span<const std::uint8_t> payload);

enum class RelayHandshakeErrorKind : std::uint8_t {
  Websocket,
  UnexpectedEnd,
  FrameTypeError,
  ServerDeniedAuth,
  UnexpectedFrameType,
  DeserializationError,
};

//   Websocket "WebSocket error" (source: the websocket's error)
//   UnexpectedEnd "Handshake stream ended prematurely" (a close message or the end of the stream)
//   FrameTypeError "Error::FrameTypeError" (transparent; source: FrameTypeError)
//   ServerDeniedAuth "The relay denied our authentication ({reason})"
//   UnexpectedFrameType "Unexpected tag, got {frame_type}, but expected one of [{expected_types}]"
//   DeserializationError "Handshake failed while deserializing {frame_type} frame" (source: DecodeError)
class RelayHandshakeError : public platform::error::KindedStackError<RelayHandshakeErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelayHandshakeError websocket(WebsocketError source, Where where = Where::current());
  static RelayHandshakeError unexpected_end(Where where = Where::current());
  static RelayHandshakeError frame_type_error(FrameTypeError source, Where where = Where::current());
  static RelayHandshakeError server_denied_auth(std::string reason, Where where = Where::current());
  static RelayHandshakeError unexpected_frame_type(FrameType got, std::vector<FrameType> expected,
                                                   Where where = Where::current());
  static RelayHandshakeError deserialization_error(FrameType frame_type, platform::codec::DecodeError source,
                                                   Where where = Where::current());

 private:
  RelayHandshakeError(RelayHandshakeErrorKind kind, std::string message, Where where);
};

template <class T>
using HandshakeResult = platform::error::Result<T, RelayHandshakeError>;

// Reads the next frame of the handshake, with the message rules of streams.h: a close or the end
// gives UnexpectedEnd, a websocket failure Websocket, an unreadable type FrameTypeError, a type not in
// `expected` UnexpectedFrameType (with a copy of the list). Logs TRACE "Reading frame" (target
// corvane_relay::protos::handshake, field `frame_type`). The payload is a slice of the message. No size
// limit of its own: the websocket bounds messages.
boost::asio::awaitable<HandshakeResult<std::pair<FrameType, platform::codec::SharedBytes>>> read_handshake_frame(
    std::shared_ptr<Websocket> ws, std::vector<FrameType> expected);

// Writes one frame (type byte, payload) as one binary message and flushes; Websocket on failure. Logs
// TRACE "Writing frame" (field `frame_type`).
boost::asio::awaitable<HandshakeResult<void>> write_handshake_frame(std::shared_ptr<Websocket> ws, FrameType type,
                                                                    std::vector<std::uint8_t> payload);

// The client's side: a first frame of ServerChallenge, ServerConfirmsAuth or ServerDeniesAuth; a
// challenge is answered with one ClientAuth, after which only a confirmation or a denial is accepted.
// Success leaves the websocket open for the connection; any error ends the attempt (the caller drops
// the websocket). Resumes on the caller's executor; no time limit of its own.
boost::asio::awaitable<HandshakeResult<void>> run_client_handshake(std::shared_ptr<Websocket> ws,
                                                                   corvane::SecretKey key);

}  // namespace corvane_relay::protos

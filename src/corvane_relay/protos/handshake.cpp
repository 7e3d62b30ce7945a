/*
 * Runs the client's side of the relay authentication over a websocket. run_client_handshake reads
 * the first frame, answers a challenge with a signed ClientAuth, and lets finish turn the relay's
 * verdict into success or an error. read_handshake_frame and write_handshake_frame carry one frame
 * each and wrap failures of the layers below in RelayHandshakeError, with the original error as
 * its cause. The steps share no state beyond the websocket, so their order is kept solely by the
 * sequence of awaits in run_client_handshake.
 */
#include "corvane_relay/protos/handshake.h"

#include "corvane_relay/protos/streams.h"
#include "platform/blake3/blake3.h"
#include "platform/codec/reader.h"
#include "platform/encoding/base64.h"
#include "platform/error/assert.h"
#include "platform/log/log.h"
#include "platform/text/debug_text.h"

namespace corvane_relay::protos {

namespace {

constexpr std::string_view kHandshakeTarget = "corvane_relay::protos::handshake";
// 0x40 is 64, the signature's length in one byte. This is not the integer form read_frame_type
// parses, where a leading 0x40 would announce a two-byte value.
constexpr std::uint8_t kSignatureLengthVarint = 0x40;

// Indexed by the numeric value of RelayHandshakeErrorKind in the constructor below, so the order
// here must match that enum.
constexpr const char* kVariants[] = {"Websocket",        "UnexpectedEnd",       "FrameTypeError",
                                     "ServerDeniedAuth", "UnexpectedFrameType", "DeserializationError"};

using platform::error::unexpected;

}  // namespace

std::vector<std::uint8_t> ClientAuth::serialize() const {
  std::vector<std::uint8_t> out;
  // 32 key bytes + 1 length byte + 64 signature bytes = 97.
  out.reserve(97);
  out.insert(out.end(), public_key.as_bytes().begin(), public_key.as_bytes().end());
  out.push_back(kSignatureLengthVarint);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::vector<std::uint8_t> KeyMaterialClientAuth::serialize() const {
  std::vector<std::uint8_t> out;
  // The 97 bytes of a ClientAuth plus a 16-byte suffix. The suffix goes last and has no length
  // byte of its own, unlike the signature.
  out.reserve(113);
  out.insert(out.end(), public_key.as_bytes().begin(), public_key.as_bytes().end());
  out.push_back(kSignatureLengthVarint);
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), key_material_suffix.begin(), key_material_suffix.end());
  return out;
}

std::string KeyMaterialClientAuth::into_header_value() const {
  std::string text = platform::encoding::base64url_encode(serialize());
  for (char c : text) {
    // Accepts 0x21 to 0x7e, so a space, a control character or a non-ASCII byte trips the
    // assertion before the text can reach a header.
    KESTRUNE_ASSERT(c > 0x20 && c < 0x7f, "BASE64URL_NOPAD encoding contained invisible ascii characters");
  }
  return text;
}

// The signature covers a BLAKE3 key derived from the challenge under a fixed context string, not
// the raw challenge. This binds it to its purpose: the same bytes under another context derive a
// different value. The verifying side must use the identical context, so changing it breaks
// authentication with existing relays.
ClientAuth sign_challenge(const corvane::SecretKey& key, std::span<const std::uint8_t, kChallengeSize> challenge) {
  const auto derived = platform::blake3::derive_key(kChallengeSignatureContext, challenge);
  return ClientAuth{key.public_key(), key.sign(derived)};
}

platform::error::Result<std::array<std::uint8_t, kChallengeSize>, platform::codec::DecodeError> decode_server_challenge(
    std::span<const std::uint8_t> payload) {
  platform::codec::Reader r(payload);
  return r.array<kChallengeSize>();
}

platform::error::Result<std::string, platform::codec::DecodeError> decode_server_denies_auth(
    std::span<const std::uint8_t> payload) {
  platform::codec::Reader r(payload);
  return r.string();
}

RelayHandshakeError::RelayHandshakeError(RelayHandshakeErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "RelayHandshakeError", kVariants[static_cast<int>(kind)], std::move(message), where) {}

RelayHandshakeError RelayHandshakeError::websocket(WebsocketError source, Where where) {
  RelayHandshakeError e(RelayHandshakeErrorKind::Websocket, "WebSocket error", where);
  e.set_cause(std::move(source));
  return e;
}

RelayHandshakeError RelayHandshakeError::unexpected_end(Where where) {
  return RelayHandshakeError(RelayHandshakeErrorKind::UnexpectedEnd, "Handshake stream ended prematurely", where);
}

RelayHandshakeError RelayHandshakeError::frame_type_error(FrameTypeError source, Where where) {
  RelayHandshakeError e(RelayHandshakeErrorKind::FrameTypeError, "Error::FrameTypeError", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}

RelayHandshakeError RelayHandshakeError::server_denied_auth(std::string reason, Where where) {
  RelayHandshakeError e(RelayHandshakeErrorKind::ServerDeniedAuth, "The relay denied our authentication (" + reason + ")",
                        where);
  e.add_field("reason", platform::text::debug_str(reason));
  return e;
}

RelayHandshakeError RelayHandshakeError::unexpected_frame_type(FrameType got, std::vector<FrameType> expected,
                                                               Where where) {
  // Built once for both the message and the field. A Ping in place of the verdict reads
  // "Unexpected tag, got Ping, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]".
  const std::string list = debug_frame_types(expected);
  RelayHandshakeError e(RelayHandshakeErrorKind::UnexpectedFrameType,
                        "Unexpected tag, got " + std::string(frame_type_name(got)) + ", but expected one of " + list,
                        where);
  e.add_field("frame_type", std::string(frame_type_name(got)));
  e.add_field("expected_types", list);
  return e;
}

RelayHandshakeError RelayHandshakeError::deserialization_error(FrameType frame_type, platform::codec::DecodeError source,
                                                               Where where) {
  RelayHandshakeError e(RelayHandshakeErrorKind::DeserializationError,
                        "Handshake failed while deserializing " + std::string(frame_type_name(frame_type)) + " frame",
                        where);
  e.add_field("frame_type", std::string(frame_type_name(frame_type)));
  e.set_cause(std::move(source));
  return e;
}

// Parameters are taken by value so that they live in the coroutine frame. The body does not start
// until the awaitable is awaited, and by then a temporary such as the caller's braced type list is
// gone; a reference to it would dangle.
boost::asio::awaitable<HandshakeResult<std::pair<FrameType, platform::codec::SharedBytes>>> read_handshake_frame(
    std::shared_ptr<Websocket> ws, std::vector<FrameType> expected) {
  auto op = next_frame_message(ws);
  auto message = co_await std::move(op);
  if (!message) co_return unexpected(RelayHandshakeError::websocket(std::move(message.error())));
  // Two layers are unpacked: the result above holds a websocket failure, while an empty optional
  // here means the stream ended without another frame.
  if (!*message) co_return unexpected(RelayHandshakeError::unexpected_end());
  platform::codec::SharedBytes bytes = std::move(**message);
  auto head = read_frame_type(bytes.span());
  if (!head) co_return unexpected(RelayHandshakeError::frame_type_error(std::move(head.error())));
  KESTRUNE_TRACE(kHandshakeTarget, "Reading frame", {"frame_type", frame_type_name(head->type)});
  for (FrameType t : expected) {
    // The payload starts after type_len bytes, not after a fixed one: a ServerChallenge sent as
    // 0x40 0x00 has its payload at index 2.
    if (t == head->type) co_return std::pair{head->type, bytes.slice_from(head->type_len)};
  }
  co_return unexpected(RelayHandshakeError::unexpected_frame_type(head->type, std::move(expected)));
}

boost::asio::awaitable<HandshakeResult<void>> write_handshake_frame(std::shared_ptr<Websocket> ws, FrameType type,
                                                                    std::vector<std::uint8_t> payload) {
  KESTRUNE_TRACE(kHandshakeTarget, "Writing frame", {"frame_type", frame_type_name(type)});
  std::vector<std::uint8_t> frame;
  frame.reserve(1 + payload.size());
  // The cast is the complete encoding: types go up to 13, and a value below 64 is its own one-byte
  // variable-length integer, with both length bits zero.
  frame.push_back(static_cast<std::uint8_t>(type));
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (auto queued = ws->write_binary(std::move(frame)); !queued) {
    co_return unexpected(RelayHandshakeError::websocket(std::move(queued.error())));
  }
  // write_binary just queues the frame. Without this flush the relay would not receive it, and a
  // caller that went on to read the reply would wait for an answer to a message never sent.
  auto op = ws->flush();
  auto flushed = co_await std::move(op);
  if (!flushed) co_return unexpected(RelayHandshakeError::websocket(std::move(flushed.error())));
  co_return HandshakeResult<void>{};
}

namespace {

// Expects one of the two verdict types: whatever is not ServerConfirmsAuth is decoded as a denial.
// Both callers ensure this through the expected list they pass to read_handshake_frame. A denial
// whose reason cannot be decoded is reported as a deserialization error rather than as a denial.
HandshakeResult<void> finish(FrameType type, const platform::codec::SharedBytes& payload) {
  if (type == FrameType::ServerConfirmsAuth) return {};
  auto reason = decode_server_denies_auth(payload.span());
  if (!reason) return unexpected(RelayHandshakeError::deserialization_error(type, std::move(reason.error())));
  return unexpected(RelayHandshakeError::server_denied_auth(std::move(*reason)));
}

}  // namespace

boost::asio::awaitable<HandshakeResult<void>> run_client_handshake(std::shared_ptr<Websocket> ws,
                                                                   corvane::SecretKey key) {
  auto first_op = read_handshake_frame(
      ws, {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth});
  auto first = co_await std::move(first_op);
  if (!first) co_return unexpected(std::move(first.error()));
  // The relay may give its verdict at once, without a challenge; then nothing is signed or sent.
  if (first->first != FrameType::ServerChallenge) co_return finish(first->first, first->second);

  auto challenge = decode_server_challenge(first->second.span());
  if (!challenge) {
    co_return unexpected(RelayHandshakeError::deserialization_error(FrameType::ServerChallenge, std::move(challenge.error())));
  }
  const ClientAuth auth = sign_challenge(key, *challenge);
  auto write_op = write_handshake_frame(ws, FrameType::ClientAuth, auth.serialize());
  auto written = co_await std::move(write_op);
  if (!written) co_return unexpected(std::move(written.error()));

  // ServerChallenge is no longer in the list, so a second challenge fails as an unexpected frame
  // type and one handshake signs at most once.
  auto second_op = read_handshake_frame(ws, {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth});
  auto second = co_await std::move(second_op);
  if (!second) co_return unexpected(std::move(second.error()));
  co_return finish(second->first, second->second);
}

}  // namespace corvane_relay::protos

#pragma once
// `RelayFrameError`: why a frame received from the relay was refused (relay_frame.h decodes them).
//
//   FrameTooLarge "Frame is too large, has {frame_len} bytes"     more than 65,536 bytes after the type
//   FrameTypeError "Error::FrameTypeError" (transparent)          the type could not be read (source)
//   InvalidPublicKey "Invalid public key"                         an endpoint id is no curve point (source)
//   InvalidFrame "Invalid frame encoding"                         a payload of the wrong size
//   InvalidFrameType "Invalid frame type: {frame_type}"           a handshake or client-to-relay type
//   InvalidProtocolMessageEncoding "Invalid protocol message encoding"   Health text not UTF-8 (source)
//   FrameNotAllowedInVersion "Received a frame not allowed in this protocol version."
//
// None of them ends the connection: the reader decides what a refused frame means.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "corvane/key_error.h"
#include "platform/error/stack_error.h"
#include "corvane_relay/protos/frame_type.h"

namespace corvane_relay::protos {

enum class RelayFrameErrorKind : std::uint8_t {
  FrameTooLarge,
  FrameTypeError,
  InvalidPublicKey,
  InvalidFrame,
  InvalidFrameType,
  InvalidProtocolMessageEncoding,
  FrameNotAllowedInVersion,
};

// Where text was not UTF-8: "invalid utf-8 sequence of {n} bytes from index {i}", or for a sequence
// cut off by the end "incomplete utf-8 byte sequence from index {i}".
class Utf8Error : public platform::error::StackError {
 public:
  // `bytes` holds at least one invalid sequence.
  static Utf8Error of(std::span<const std::uint8_t> bytes, platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  std::size_t valid_up_to() const noexcept { return valid_up_to_; }
  std::optional<std::size_t> error_len() const noexcept { return error_len_; }

 private:
  Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len, platform::error::ErrorLocation where);
  std::size_t valid_up_to_;
  std::optional<std::size_t> error_len_;
};

class RelayFrameError : public platform::error::KindedStackError<RelayFrameErrorKind> {
  using Where = platform::error::ErrorLocation;

 public:
  static RelayFrameError frame_too_large(std::size_t frame_len, Where where = Where::current());
  static RelayFrameError frame_type_error(FrameTypeError source, Where where = Where::current());
  static RelayFrameError invalid_public_key(corvane::KeyParsingError source, Where where = Where::current());
  static RelayFrameError invalid_frame(Where where = Where::current());
  static RelayFrameError invalid_frame_type(FrameType frame_type, Where where = Where::current());
  static RelayFrameError invalid_protocol_message_encoding(Utf8Error source, Where where = Where::current());
  static RelayFrameError frame_not_allowed_in_version(Where where = Where::current());

 private:
  RelayFrameError(RelayFrameErrorKind kind, std::string message, Where where);
};

}  // namespace corvane_relay::protos

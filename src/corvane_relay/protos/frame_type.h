#pragma once
// `FrameType`: the type that leads every relay frame, and reading it from the front of a message.
// The wire form is a QUIC variable-length integer; longer-than-necessary encodings are accepted.
// docs/formats/relay-frames.md describes the frames.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/stack_error.h"
#include "platform/codec/decode_error.h"
#include "platform/error/error.h"

namespace corvane_relay::protos {

enum class FrameType : std::uint8_t {
  ServerChallenge = 0,
  ClientAuth = 1,
  ServerConfirmsAuth = 2,
  ServerDeniesAuth = 3,
  ClientToRelayDatagram = 4,
  ClientToRelayDatagramBatch = 5,
  RelayToClientDatagram = 6,
  RelayToClientDatagramBatch = 7,
  EndpointGone = 8,
  Ping = 9,
  Pong = 10,
  Health = 11,
  Restarting = 12,
  Status = 13,
};

inline constexpr std::uint64_t kMaxFrameType = 13;

// The type's name ("ServerChallenge"): its display and debug form.
std::string_view frame_type_name(FrameType type) noexcept;
// "[ServerConfirmsAuth, ServerDeniesAuth]".
std::string debug_frame_types(std::span<const FrameType> types);

enum class FrameTypeErrorKind : std::uint8_t { UnexpectedEnd, UnknownFrameType };

// UnexpectedEnd "not enough bytes to parse frame type" (source: the reader's UnexpectedEnd) |
// UnknownFrameType "frame type unknown" (field `tag`, the value read).
class FrameTypeError : public platform::error::KindedStackError<FrameTypeErrorKind> {
 public:
  static FrameTypeError unexpected_end(platform::codec::DecodeError source,
                                       platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  static FrameTypeError unknown_frame_type(std::uint64_t tag,
                                           platform::error::ErrorLocation where = platform::error::ErrorLocation::current());
  // The value read, for UnknownFrameType; 0 otherwise.
  std::uint64_t tag() const noexcept { return tag_; }

 private:
  FrameTypeError(FrameTypeErrorKind kind, platform::error::ErrorLocation where);
  std::uint64_t tag_ = 0;
};

struct FrameHead {
  FrameType type;
  std::size_t type_len;  // bytes the type took: 1, 2, 4 or 8
};

// Reads the type at the front of `message`. UnexpectedEnd when the message is shorter than the
// varint (or empty); UnknownFrameType for an 8-byte value of 2^32 or more and for any value above 13.
platform::error::Result<FrameHead, FrameTypeError> read_frame_type(std::span<const std::uint8_t> message);

}  // namespace corvane_relay::protos

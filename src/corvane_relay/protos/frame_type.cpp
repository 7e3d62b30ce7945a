/*
 * Decodes the variable-length integer that leads a relay message into a FrameType, and supplies
 * the names and errors used to report it. read_frame_type checks the value against kMaxFrameType
 * before the cast, and frame_type_name relies on that bound when it indexes the name table without
 * a check of its own.
 */
#include "corvane_relay/protos/frame_type.h"

#include <array>

#include "platform/text/debug_text.h"

namespace corvane_relay::protos {

namespace {

// Indexed by the enumerator's value, so the order must follow FrameType. When kMaxFrameType is
// raised, a name forgotten here still compiles and yields an empty string_view.
constexpr std::array<std::string_view, kMaxFrameType + 1> kNames = {
    "ServerChallenge",       "ClientAuth",         "ServerConfirmsAuth",         "ServerDeniesAuth",
    "ClientToRelayDatagram", "ClientToRelayDatagramBatch", "RelayToClientDatagram", "RelayToClientDatagramBatch",
    "EndpointGone",          "Ping",               "Pong",                       "Health",
    "Restarting",            "Status",
};

}  // namespace

std::string_view frame_type_name(FrameType type) noexcept { return kNames[static_cast<std::size_t>(type)]; }

std::string debug_frame_types(std::span<const FrameType> types) {
  platform::text::DebugList list;
  for (FrameType t : types) list.entry(frame_type_name(t));
  return list.finish();
}

FrameTypeError::FrameTypeError(FrameTypeErrorKind kind, platform::error::ErrorLocation where)
    : KindedStackError(kind, "FrameTypeError",
                       kind == FrameTypeErrorKind::UnexpectedEnd ? "UnexpectedEnd" : "UnknownFrameType",
                       kind == FrameTypeErrorKind::UnexpectedEnd ? "not enough bytes to parse frame type"
                                                                 : "frame type unknown",
                       where) {}

FrameTypeError FrameTypeError::unexpected_end(platform::codec::DecodeError source, platform::error::ErrorLocation where) {
  FrameTypeError e(FrameTypeErrorKind::UnexpectedEnd, where);
  e.set_cause(std::move(source));
  return e;
}

FrameTypeError FrameTypeError::unknown_frame_type(std::uint64_t tag, platform::error::ErrorLocation where) {
  FrameTypeError e(FrameTypeErrorKind::UnknownFrameType, where);
  e.tag_ = tag;
  e.add_field("tag", std::to_string(tag));
  return e;
}

platform::error::Result<FrameHead, FrameTypeError> read_frame_type(std::span<const std::uint8_t> message) {
  if (message.empty()) {
    return platform::error::unexpected(
        FrameTypeError::unexpected_end(platform::codec::DecodeError(platform::codec::DecodeKind::UnexpectedEnd)));
  }
  // The top two bits of the first byte give the length as a power of two: 0x09 has 00 and takes 1
  // byte, 0x40 has 01 and takes 2, 0xc0 has 11 and takes 8.
  const std::size_t len = std::size_t{1} << (message[0] >> 6);
  if (message.size() < len) {
    return platform::error::unexpected(
        FrameTypeError::unexpected_end(platform::codec::DecodeError(platform::codec::DecodeKind::UnexpectedEnd)));
  }
  // The mask removes the length bits, then the other bytes are appended big-endian: 0x40 0x09
  // starts at 0 and becomes 9, a Ping with type_len 2.
  std::uint64_t value = message[0] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | message[i];
  // An 8-byte value of 2^32 or more is as unknown as any value above 13.
  if (value > kMaxFrameType) return platform::error::unexpected(FrameTypeError::unknown_frame_type(value));
  return FrameHead{static_cast<FrameType>(value), len};
}

}  // namespace corvane_relay::protos

/*
 * Builds the errors that frame decoding returns. Each factory picks a kind, words the message, and
 * attaches either the offending value as a field or the lower-level error as the cause.
 * `Utf8Error::of` does the only real analysis: it finds the first fault in a text and tells a
 * broken sequence from one cut off by the end.
 */
#include "corvane_relay/protos/relay_frame_error.h"

#include "platform/text/utf8.h"

namespace corvane_relay::protos {

namespace {

// Indexed by the numeric value of the kind, so the order must match `RelayFrameErrorKind`. A new
// kind without a name here would read past the array.
constexpr const char* kFrameErrorVariants[] = {
    "FrameTooLarge",    "FrameTypeError",   "InvalidPublicKey",        "InvalidFrame",
    "InvalidFrameType", "InvalidProtocolMessageEncoding", "FrameNotAllowedInVersion",
};

// No `error_len` stands for a text that ended inside a sequence.
std::string utf8_message(std::size_t valid_up_to, std::optional<std::size_t> error_len) {
  if (!error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " + std::to_string(valid_up_to);
}

// The length a lead byte announces (0 for a byte that cannot lead).
std::size_t announced_len(std::uint8_t lead) {
  // 0xc0 and 0xc1 could only start overlong forms, and leads above 0xf4 would pass U+10FFFF, so
  // both fall through to 0, as continuation bytes do.
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

Utf8Error::Utf8Error(std::size_t valid_up_to, std::optional<std::size_t> error_len, platform::error::ErrorLocation where)
    : StackError("Utf8Error", "", utf8_message(valid_up_to, error_len), where),
      valid_up_to_(valid_up_to),
      error_len_(error_len) {
  add_field("valid_up_to", std::to_string(valid_up_to));
  add_field("error_len", error_len ? "Some(" + std::to_string(*error_len) + ")" : "None");
}

// Bytes 61 e2: the fault is at 1, its length 1 reaches the end and is less than the 3 that e2
// announces, so it is incomplete and has no length. Bytes 61 ff: the fault also reaches the end,
// but ff announces 0, so it is invalid with length 1.
Utf8Error Utf8Error::of(std::span<const std::uint8_t> bytes, platform::error::ErrorLocation where) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // For valid text this falls back to the size, and the check below then keeps `bytes[at]` from
  // reading past the end.
  const std::size_t at = platform::text::first_invalid_utf8(text).value_or(bytes.size());
  std::optional<std::size_t> len;
  if (at < bytes.size()) {
    const auto d = platform::text::decode_utf8_at(text, at);
    // A well-formed beginning that the end of the text cut short is incomplete, not invalid.
    const bool cut_short = at + d.length == bytes.size() && d.length < announced_len(bytes[at]);
    if (!cut_short) len = d.length;
  }
  return Utf8Error(at, len, where);
}

RelayFrameError::RelayFrameError(RelayFrameErrorKind kind, std::string message, Where where)
    : KindedStackError(kind, "RelayFrameError", kFrameErrorVariants[static_cast<int>(kind)], std::move(message), where) {}

RelayFrameError RelayFrameError::frame_too_large(std::size_t frame_len, Where where) {
  RelayFrameError e(RelayFrameErrorKind::FrameTooLarge, "Frame is too large, has " + std::to_string(frame_len) + " bytes",
                    where);
  e.add_field("frame_len", std::to_string(frame_len));
  return e;
}

// The only factory that marks its error transparent; the others with a cause keep a message of
// their own in front of it.
RelayFrameError RelayFrameError::frame_type_error(FrameTypeError source, Where where) {
  RelayFrameError e(RelayFrameErrorKind::FrameTypeError, "Error::FrameTypeError", where);
  e.set_cause(std::move(source));
  e.set_transparent();
  return e;
}

RelayFrameError RelayFrameError::invalid_public_key(corvane::KeyParsingError source, Where where) {
  RelayFrameError e(RelayFrameErrorKind::InvalidPublicKey, "Invalid public key", where);
  e.set_cause(std::move(source));
  return e;
}

RelayFrameError RelayFrameError::invalid_frame(Where where) {
  return RelayFrameError(RelayFrameErrorKind::InvalidFrame, "Invalid frame encoding", where);
}

// Carries the name of the type, not its number, in both the message and the field.
RelayFrameError RelayFrameError::invalid_frame_type(FrameType frame_type, Where where) {
  RelayFrameError e(RelayFrameErrorKind::InvalidFrameType,
                    "Invalid frame type: " + std::string(frame_type_name(frame_type)), where);
  e.add_field("frame_type", std::string(frame_type_name(frame_type)));
  return e;
}

RelayFrameError RelayFrameError::invalid_protocol_message_encoding(Utf8Error source, Where where) {
  RelayFrameError e(RelayFrameErrorKind::InvalidProtocolMessageEncoding, "Invalid protocol message encoding", where);
  e.set_cause(std::move(source));
  return e;
}

// Serves both Health on V2 and Status on V1; the error itself does not say which frame or version
// it was.
RelayFrameError RelayFrameError::frame_not_allowed_in_version(Where where) {
  return RelayFrameError(RelayFrameErrorKind::FrameNotAllowedInVersion,
                         "Received a frame not allowed in this protocol version.", where);
}

}  // namespace corvane_relay::protos

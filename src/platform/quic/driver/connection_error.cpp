/*
 * Turns the core's close reason into the driver's error type and builds the readable message for
 * it. The from function maps the kind and passes code, frame type and reason on; the constructor
 * composes the text through describe and also stores the raw values, so callers can test fields
 * without parsing the message.
 */
#include "platform/quic/driver/connection_error.h"

#include <fmt/format.h>

namespace platform::quic::driver {
namespace {

// Application codes are printed in decimal and transport codes in hex. A peer's transport close
// with code 10, frame type 6 and reason "bad" gives "closed by peer: transport code 0xa (frame
// 0x6): bad". Kinds that return directly leave out the code and the reason phrase.
std::string describe(ConnectionErrorKind kind, std::uint64_t code, std::uint64_t frame_type, const std::string& reason) {
  std::string text;
  switch (kind) {
    case ConnectionErrorKind::ApplicationClosed: text = fmt::format("closed by peer: application code {}", code); break;
    case ConnectionErrorKind::ConnectionClosed:
      text = fmt::format("closed by peer: transport code {:#x}", code);
      if (frame_type != 0) text += fmt::format(" (frame {:#x})", frame_type);
      break;
    case ConnectionErrorKind::Reset: return "reset by peer";
    case ConnectionErrorKind::TimedOut: return "timed out";
    case ConnectionErrorKind::LocallyClosed: return "closed";
    case ConnectionErrorKind::VersionMismatch: return "peer does not speak our QUIC version";
    case ConnectionErrorKind::TransportError: text = fmt::format("transport error {:#x}", code); break;
    case ConnectionErrorKind::CidsExhausted: return "connection ids exhausted";
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

}  // namespace

// The base class is initialised before the members, so describe reads reason while it is still
// intact; only afterwards is it moved into reason_.
ConnectionError::ConnectionError(ConnectionErrorKind kind, std::uint64_t code, std::uint64_t frame_type,
                                 std::string reason, error::Location where)
    : KindedError(kind, describe(kind, code, frame_type, reason), where),
      code_(code),
      frame_type_(frame_type),
      reason_(std::move(reason)) {}

// Names differ between the two enums: the core's TransportClosed becomes ConnectionClosed here.
// CidsExhausted has no counterpart in this mapping, so it does not come from this function.
ConnectionError ConnectionError::from(const CloseReason& r) {
  ConnectionErrorKind kind = ConnectionErrorKind::LocallyClosed;
  switch (r.kind) {
    case CloseReason::Kind::ApplicationClosed: kind = ConnectionErrorKind::ApplicationClosed; break;
    case CloseReason::Kind::TransportClosed: kind = ConnectionErrorKind::ConnectionClosed; break;
    case CloseReason::Kind::LocallyClosed: kind = ConnectionErrorKind::LocallyClosed; break;
    case CloseReason::Kind::TimedOut: kind = ConnectionErrorKind::TimedOut; break;
    case CloseReason::Kind::TransportError: kind = ConnectionErrorKind::TransportError; break;
    case CloseReason::Kind::Reset: kind = ConnectionErrorKind::Reset; break;
    case CloseReason::Kind::VersionMismatch: kind = ConnectionErrorKind::VersionMismatch; break;
  }
  return ConnectionError(kind, r.code, r.frame_type, r.reason);
}

}  // namespace platform::quic::driver

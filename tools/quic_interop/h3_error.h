#pragma once
// Application error codes of HTTP/3 and of its header compression, and the error value a peer's
// violation becomes: the code goes into the connection close (or a stream reset), the reason only
// into logs.

#include <cstdint>
#include <string>

namespace quic_interop {

enum class H3ErrorCode : std::uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  IdError = 0x108,
  SettingsError = 0x109,
  MissingSettings = 0x10a,
  RequestRejected = 0x10b,
  RequestCancelled = 0x10c,
  RequestIncomplete = 0x10d,
  MessageError = 0x10e,
  ConnectError = 0x10f,
  VersionFallback = 0x110,
  QpackDecompressionFailed = 0x200,
  QpackEncoderStreamError = 0x201,
  QpackDecoderStreamError = 0x202,
};

struct H3Error {
  H3ErrorCode code = H3ErrorCode::GeneralProtocolError;
  std::string reason;
};

inline H3Error h3_error(H3ErrorCode code, std::string reason) { return H3Error{code, std::move(reason)}; }

}  // namespace quic_interop

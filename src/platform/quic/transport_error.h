#pragma once
// Transport error codes and the error value a protocol violation becomes.
//
// A `TransportError` is what parsing or processing returns when the peer broke the protocol: the code
// goes into the CONNECTION_CLOSE frame (type 0x1c) together with the type of the frame that caused it
// (0 when none) and a short reason phrase meant for logs, never for a user.

#include <cstdint>
#include <string>

namespace platform::quic {

enum class TransportErrorCode : std::uint64_t {
  NoError = 0x00,
  InternalError = 0x01,
  ConnectionRefused = 0x02,
  FlowControlError = 0x03,
  StreamLimitError = 0x04,
  StreamStateError = 0x05,
  FinalSizeError = 0x06,
  FrameEncodingError = 0x07,
  TransportParameterError = 0x08,
  ConnectionIdLimitError = 0x09,
  ProtocolViolation = 0x0a,
  InvalidToken = 0x0b,
  ApplicationError = 0x0c,
  CryptoBufferExceeded = 0x0d,
  KeyUpdateError = 0x0e,
  AeadLimitReached = 0x0f,
  NoViablePath = 0x10,
  // 0x0100..0x01ff: a TLS alert; the alert number is the low byte.
  CryptoErrorBase = 0x0100,
};

// The code for a TLS alert raised by the handshake.
constexpr TransportErrorCode crypto_error(std::uint8_t alert) noexcept {
  return static_cast<TransportErrorCode>(0x0100 + alert);
}

struct TransportError {
  TransportErrorCode code = TransportErrorCode::NoError;
  std::uint64_t frame_type = 0;  // the frame that triggered the error, 0 when none
  std::string reason;
};

inline TransportError transport_error(TransportErrorCode code, std::string reason,
                                      std::uint64_t frame_type = 0) {
  return TransportError{code, frame_type, std::move(reason)};
}

}  // namespace platform::quic

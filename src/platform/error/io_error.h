#pragma once
// I/O errors from the operating system or from reading outside data.

#include <string>

#include "platform/error/error.h"

namespace platform::error {

enum class IoKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  Interrupted,
  UnexpectedEof,  // the data ended before the reader had what it needed
  InvalidData,    // the bytes read are not what they must be
  InvalidInput,   // the caller passed something the operation cannot take
  Unsupported,
  OutOfSpace,
  BrokenPipe,
  WriteZero,  // a write accepted no bytes
  TimedOut,
  NotConnected,    // the connection or socket is closed
  ConnectionReset, // the other side went away
  NetworkDown,     // the network (every transport) failed for good
  ResourceBusy,    // the resource cannot take the request now (a full queue, a busy device)
  Other,
};

class IoError : public KindedError<IoKind> {
 public:
  IoError(IoKind kind, std::string message, int os_error = 0, Location where = Location::current())
      : KindedError(kind, std::move(message), where), os_error_(os_error) {}

  // `what` names the operation, e.g. "opening blobs.db"; the message becomes "what: strerror(err)".
  static IoError from_errno(int err, std::string_view what, Location where = Location::current());

  // The errno behind this error, or 0 when it did not come from the operating system.
  int os_error() const noexcept { return os_error_; }

  bool is_not_found() const noexcept { return kind() == IoKind::NotFound; }
  bool is_interrupted() const noexcept { return kind() == IoKind::Interrupted; }

 private:
  int os_error_;
};

IoKind io_kind_from_errno(int err) noexcept;

}  // namespace platform::error

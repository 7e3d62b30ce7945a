/*
 * Translates errno values into IoKind and builds errors that carry the kind, the system's text and
 * the raw number. Several errno values can share one kind, so os_error() is what still tells them
 * apart.
 */
#include "platform/error/io_error.h"

#include <cerrno>
#include <cstring>

namespace platform::error {

IoKind io_kind_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value, so this label covers it and a second one would not
    // compile.
    case EAGAIN:
      return IoKind::WouldBlock;
    case EINTR:
      return IoKind::Interrupted;
    case EINVAL:
      return IoKind::InvalidInput;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoKind::Unsupported;
    case ENOSPC:
    case EDQUOT:
      return IoKind::OutOfSpace;
    case EPIPE:
      return IoKind::BrokenPipe;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    case ENOTCONN:
      return IoKind::NotConnected;
    case ECONNRESET:
      return IoKind::ConnectionReset;
    case EBUSY:
      return IoKind::ResourceBusy;
    default:
      return IoKind::Other;
  }
}

IoError IoError::from_errno(int err, std::string_view what, Location where) {
  std::string msg(what);
  // An empty `what` leaves the system's text alone, without a leading colon.
  if (!msg.empty()) msg += ": ";
  msg += std::strerror(err);
  return IoError(io_kind_from_errno(err), std::move(msg), err, where);
}

}  // namespace platform::error

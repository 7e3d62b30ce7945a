/*
 * Builds the request channel's errors and renders them as debug text. Factories that wrap a lower
 * failure put its text in the message and keep the failure itself as the cause; the others carry a
 * message alone. `debug` reads the kind and the cause, not the message, so an error without a
 * cause shows just its kind name.
 */
#include "corvane_blobs/api/rpc_error.h"

namespace corvane_blobs::api {

using platform::error::Error;
using platform::error::IoError;

RpcError RpcError::open(Error cause, Location where) {
  // The message is built before the next line moves `cause` away.
  RpcError e(RpcErrorKind::Open, "failed to open a request stream: " + cause.display(), where);
  e.set_cause(std::move(cause));
  return e;
}
RpcError RpcError::send(Location where) { return RpcError(RpcErrorKind::Send, "the store is not running", where); }
RpcError RpcError::item_recv(Error cause, Location where) {
  RpcError e(RpcErrorKind::ItemRecv, "failed to receive an item: " + cause.display(), where);
  e.set_cause(std::move(cause));
  return e;
}
RpcError RpcError::send(std::string message, Location where) {
  return RpcError(RpcErrorKind::Send, std::move(message), where);
}
RpcError RpcError::reply_recv(Location where) {
  return RpcError(RpcErrorKind::ReplyRecv, "the store dropped the reply", where);
}
RpcError RpcError::reply_recv(std::string message, Location where) {
  return RpcError(RpcErrorKind::ReplyRecv, std::move(message), where);
}
RpcError RpcError::reply_recv(IoError cause, Location where) {
  RpcError e(RpcErrorKind::ReplyRecv, "failed to read the reply: " + cause.display(), where);
  e.set_cause(std::move(cause));
  return e;
}
RpcError RpcError::write(IoError cause, Location where) {
  RpcError e(RpcErrorKind::Write, "failed to write the request: " + cause.display(), where);
  e.set_cause(std::move(cause));
  return e;
}

const IoError* RpcError::io_cause() const noexcept {
  // The kind is tested first because a `ReplyRecv` error can hold an `IoError` too, and that one
  // must give null here.
  return kind() == RpcErrorKind::Write ? dynamic_cast<const IoError*>(cause()) : nullptr;
}

std::string RpcError::debug() const {
  std::string out = rpc_error_kind_name(kind());
  // A `Write` whose cause displays as `broken pipe` becomes `Write("broken pipe")`; quotes inside
  // the cause's text are not escaped.
  if (cause() != nullptr) out += "(\"" + cause()->display() + "\")";
  return out;
}

const char* rpc_error_kind_name(RpcErrorKind kind) noexcept {
  switch (kind) {
    case RpcErrorKind::Open:
      return "Open";
    case RpcErrorKind::Send:
      return "Send";
    case RpcErrorKind::ItemRecv:
      return "ItemRecv";
    case RpcErrorKind::ReplyRecv:
      return "ReplyRecv";
    case RpcErrorKind::Write:
      return "Write";
  }
  return "?";
}

}  // namespace corvane_blobs::api

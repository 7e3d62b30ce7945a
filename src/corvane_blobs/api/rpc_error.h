#pragma once
// The failures of the request channel between a `StoreClient` and the store, one kind for each way a
// call can fail. The local form (the only one this program builds) raises `Send` (the store's inbox
// is closed: the store has stopped) and `ReplyRecv` (the store dropped a one-shot reply unanswered);
// the other kinds belong to a channel that leads to another process and are made only by it (and by
// tests). `Write` carries the I/O error of the failed write as its cause.

#include <string>

#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/error/location_capture.h"

namespace corvane_blobs::api {

enum class RpcErrorKind { Open, Send, ItemRecv, ReplyRecv, Write };

class RpcError : public platform::error::KindedError<RpcErrorKind> {
 public:
  using Location = platform::error::Location;

  // Opening a stream to a remote store failed; `cause` says why.
  static RpcError open(platform::error::Error cause, Location where = Location::current());
  // "the store is not running": the message could not be delivered.
  static RpcError send(Location where = Location::current());
  // The same kind for another channel's receiver that is gone, with that channel's own text.
  static RpcError send(std::string message, Location where = Location::current());
  // An item channel broke; `cause` says why.
  static RpcError item_recv(platform::error::Error cause, Location where = Location::current());
  // "the store dropped the reply": the reply channel closed without a value.
  static RpcError reply_recv(Location where = Location::current());
  // The same kind with a channel's own text (a reply slot dropped unanswered), or with the failure
  // to read a reply (one that does not decode) as its cause.
  static RpcError reply_recv(std::string message, Location where = Location::current());
  static RpcError reply_recv(platform::error::IoError cause, Location where = Location::current());
  // Writing the encoded message failed: an I/O failure, a message too large (kind invalid data), or a
  // QUIC write error (kind not connected or connection reset, made by the QUIC layer).
  static RpcError write(platform::error::IoError cause, Location where = Location::current());

  // The write failure's I/O error (for `Write`), else null.
  const platform::error::IoError* io_cause() const noexcept;

  // "Send", "Write(...)" and so on: the kind and, when there is one, the cause's text.
  std::string debug() const;

 private:
  RpcError(RpcErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
};

const char* rpc_error_kind_name(RpcErrorKind kind) noexcept;

template <class T>
using RpcResult = platform::error::Result<T, RpcError>;

}  // namespace corvane_blobs::api

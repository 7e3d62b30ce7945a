#pragma once
// `BlobApiError`: the error of a request made through `StoreClient`.
//   Rpc    the request was not delivered, or its reply channel failed (cause: the `RpcError`);
//   Inner  the store reported a failure, or the reply stream ended before its result (cause: the
//          operation's I/O error).
// Display "rpc error: " / "inner error: " followed by the cause's text; the cause is the error's cause.
// The place where it was made is recorded only with location capture on (location_capture.h).

#include <string>

#include "corvane_blobs/api/rpc_error.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"

namespace corvane_blobs::api {

enum class BlobApiErrorKind { Rpc, Inner };

class BlobApiError : public platform::error::KindedError<BlobApiErrorKind> {
 public:
  using Location = platform::error::Location;

  static BlobApiError rpc(RpcError source, Location where = Location::current());
  static BlobApiError inner(platform::error::IoError source, Location where = Location::current());

  bool is_rpc() const noexcept { return kind() == BlobApiErrorKind::Rpc; }
  const RpcError* rpc_source() const noexcept;
  const platform::error::IoError* inner_source() const noexcept;

  // "Rpc { source: Send, meta: None }", "Inner { source: \"...\", meta: file.cpp:12 }".
  std::string debug() const;

 private:
  BlobApiError(BlobApiErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
};

// `Rpc` with `source` and the caller's place.
inline BlobApiError api_error_from_rpc(RpcError source, platform::error::Location where = platform::error::Location::current()) {
  return BlobApiError::rpc(std::move(source), where);
}

// `Inner` with an I/O error the store reported.
inline BlobApiError api_error_inner_from(platform::error::IoError source,
                                         platform::error::Location where = platform::error::Location::current()) {
  return BlobApiError::inner(std::move(source), where);
}
// `Inner` with a new I/O error of kind other that reads `message` (e.g. "invalid size for hash").
BlobApiError api_error_inner_from(std::string message,
                                  platform::error::Location where = platform::error::Location::current());

// The program's plain error value: the same text, place and chain of causes, without the kind.
platform::error::Error api_error_box(BlobApiError e);

// For code that speaks I/O errors: kind other, the same text, with `e` as its cause.
platform::error::IoError api_error_into_io(BlobApiError e);

// "unexpected end of stream", kind other: a reply stream that closed before its final item. Every
// operation that finds a stream cut short reports this one error.
platform::error::IoError unexpected_end_of_stream(platform::error::Location where = platform::error::Location::current());

}  // namespace corvane_blobs::api

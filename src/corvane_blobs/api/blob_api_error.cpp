/*
 * Builds the two kinds of blob API error and converts them for callers that want other error
 * types. Each factory stores its source as the cause, and the kind decides which type the
 * accessors look for; debug() relies on that pairing. Turning one into an I/O error keeps the
 * whole error as the new one's cause.
 */
#include "corvane_blobs/api/blob_api_error.h"

namespace corvane_blobs::api {

using platform::error::IoError;
using platform::error::IoKind;
using platform::error::Location;

namespace {
std::string meta_debug(const platform::error::Location& where) {
  std::string text = platform::error::location_text(where);
  return text.empty() ? "None" : text;
}
}  // namespace

BlobApiError BlobApiError::rpc(RpcError source, Location where) {
  // The message must be built before the next line moves source into the cause; the other order
  // would read a moved-from error.
  BlobApiError e(BlobApiErrorKind::Rpc, "rpc error: " + source.display(), where);
  e.set_cause(std::move(source));
  return e;
}

BlobApiError BlobApiError::inner(IoError source, Location where) {
  BlobApiError e(BlobApiErrorKind::Inner, "inner error: " + source.display(), where);
  e.set_cause(std::move(source));
  return e;
}

const RpcError* BlobApiError::rpc_source() const noexcept {
  return is_rpc() ? dynamic_cast<const RpcError*>(cause()) : nullptr;
}
const IoError* BlobApiError::inner_source() const noexcept {
  return is_rpc() ? nullptr : dynamic_cast<const IoError*>(cause());
}

std::string BlobApiError::debug() const {
  std::string source;
  if (const RpcError* r = rpc_source()) {
    source = r->debug();
  } else if (cause() != nullptr) {
    // An inner cause appears as its quoted display text, while an RPC cause prints its own debug
    // form without added quotes.
    source = "\"" + cause()->display() + "\"";
  }
  return std::string(is_rpc() ? "Rpc" : "Inner") + " { source: " + source + ", meta: " + meta_debug(where()) + " }";
}

BlobApiError api_error_inner_from(std::string message, Location where) {
  return BlobApiError::inner(IoError(IoKind::Other, std::move(message), 0, where), where);
}

platform::error::Error api_error_box(BlobApiError e) {
  // The plain part of the error is all of it but its kind: message, place and causes.
  return platform::error::Error(std::move(e));
}

IoError unexpected_end_of_stream(Location where) {
  return IoError(IoKind::Other, "unexpected end of stream", 0, platform::error::captured(where));
}

IoError api_error_into_io(BlobApiError e) {
  IoError io(IoKind::Other, e.display());
  io.set_cause(std::move(e));
  return io;
}

}  // namespace corvane_blobs::api

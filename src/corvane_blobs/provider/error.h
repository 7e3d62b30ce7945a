#pragma once
// Errors of the blob provider: the event consumer's refusal (`ProgressError`) and the errors of the
// request handlers. A handler error wraps its cause (the send of verified ranges, a store read, a
// write to the requester); `stream_error_code` turns any of them into the application code the stream
// is reset with. None of these is logged where it is made. Each records the place it was made only
// with location capture on (its meta); `debug()` gives the record form with source and meta.

#include <cstdint>

#include "corvane_blobs/api/progress_error.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "platform/error/location_capture.h"
#include "corvane_blobs/util/error_debug.h"

namespace corvane_blobs::provider {

using platform::error::Error;
using platform::error::KindedError;
using platform::error::Location;

// The event consumer's refusal is the blob API's `ProgressError` (one type for the requester's and the
// provider's side): Limit 2, Permission 1, Internal 3.
using api::ProgressError;
using api::ProgressErrorKind;

// The code a failed request resets its stream with: that of the innermost ProgressError in the chain
// of `err`, else 3.
std::uint64_t stream_error_code(const Error& err);

enum class HandleGetErrorKind { ExportTrellane, InvalidHashSeq };

class HandleGetError : public KindedError<HandleGetErrorKind> {
 public:
  // Sending a blob's ranges failed, or reading the root hash sequence from the store failed.
  template <class E>
  static HandleGetError export_trellane(E cause, Location where = Location::current()) {
    HandleGetError e(HandleGetErrorKind::ExportTrellane, "HandleGetError::ExportTrellane", where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }
  // Children were asked for and the root's length is not a multiple of 32.
  static HandleGetError invalid_hash_seq(Location where = Location::current()) {
    return {HandleGetErrorKind::InvalidHashSeq, "Invalid hash sequence", where};
  }

  // "Variant { source: .., meta: .. }" (util/error_debug.h); the plain form is report().
  std::string debug() const;

 private:
  HandleGetError(HandleGetErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
  std::string source_debug_;
};

enum class HandleGetManyErrorKind { ExportTrellane };

class HandleGetManyError : public KindedError<HandleGetManyErrorKind> {
 public:
  template <class E>
  static HandleGetManyError export_trellane(E cause, Location where = Location::current()) {
    HandleGetManyError e(HandleGetManyErrorKind::ExportTrellane, "HandleGetManyError::ExportTrellane", where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }

  // "Variant { source: .., meta: .. }" (util/error_debug.h); the plain form is report().
  std::string debug() const;

 private:
  HandleGetManyError(HandleGetManyErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
  std::string source_debug_;
};

enum class HandlePushErrorKind { ExportTrellane, InvalidHashSeq, Request };

class HandlePushError : public KindedError<HandlePushErrorKind> {
 public:
  // Reading the pushed root back from the local store failed.
  template <class E>
  static HandlePushError export_trellane(E cause, Location where = Location::current()) {
    HandlePushError e(HandlePushErrorKind::ExportTrellane, "HandlePushError::ExportTrellane", where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }
  static HandlePushError invalid_hash_seq(Location where = Location::current()) {
    return {HandlePushErrorKind::InvalidHashSeq, "Invalid hash sequence", where};
  }
  // Importing the pushed data failed.
  template <class E>
  static HandlePushError request(E cause, Location where = Location::current()) {
    HandlePushError e(HandlePushErrorKind::Request, "HandlePushError::Request", where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }

  // "Variant { source: .., meta: .. }" (util/error_debug.h); the plain form is report().
  std::string debug() const;

 private:
  HandlePushError(HandlePushErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
  std::string source_debug_;
};

enum class HandleObserveErrorKind { ObserveStreamClosed, RemoteClosed };

class HandleObserveError : public KindedError<HandleObserveErrorKind> {
 public:
  // Asking the store failed, or its observation ended.
  static HandleObserveError observe_stream_closed(Location where = Location::current()) {
    return {HandleObserveErrorKind::ObserveStreamClosed, "observe stream closed", where};
  }
  // Writing an update to the requester failed.
  static HandleObserveError remote_closed(platform::error::IoError cause, Location where = Location::current()) {
    HandleObserveError e(HandleObserveErrorKind::RemoteClosed, "HandleObserveError::RemoteClosed", where);
    e.source_debug_ = util::source_debug(cause);
    e.set_cause(std::move(cause));
    return e;
  }

  // "Variant { source: .., meta: .. }" (util/error_debug.h); the plain form is report().
  std::string debug() const;

 private:
  HandleObserveError(HandleObserveErrorKind kind, std::string message, Location where)
      : KindedError(kind, std::move(message), platform::error::captured(where)) {}
  std::string source_debug_;
};

}  // namespace corvane_blobs::provider

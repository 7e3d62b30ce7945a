/*
 * Gathers the failures of a verified export into one error type that keeps the underlying failure
 * as its cause. `from_rpc` picks the kind from the channel error's kind, while `io`, `inner` and
 * `client` each set a fixed one. The message depends on the kind alone, so the details are in the
 * cause, which `debug` prints.
 */
#include "corvane_blobs/api/verified_export_error.h"

namespace corvane_blobs::api {

using platform::error::IoError;
using Kind = VerifiedExportErrorKind;

namespace {
// These are the message texts; `verified_export_error_kind_name` holds the separate names for
// debug output. A new kind needs an entry in both, or it falls through to an empty string.
const char* text_of(Kind kind) noexcept {
  switch (kind) {
    case Kind::Send:
      return "send error";
    case Kind::MpscRecv:
      return "mpsc recv error";
    case Kind::OneshotRecv:
      return "oneshot recv error";
    case Kind::Request:
      return "request error";
    case Kind::ExportTrellaneIo:
      return "io error";
    case Kind::ExportTrellaneInner:
      return "encode error";
    case Kind::ClientError:
      return "client error";
  }
  return "";
}
}  // namespace

// Leaves the cause unset; each factory adds it afterwards.
VerifiedExportError::VerifiedExportError(Kind kind, Location where)
    : KindedError(kind, text_of(kind), platform::error::captured(where)) {}

// Except for `Write`, the whole `RpcError` becomes the cause, so its own kind and text stay
// reachable: a `ReplyRecv` failure gives `OneshotRecv` with that failure beneath it.
VerifiedExportError VerifiedExportError::from_rpc(RpcError failure, Location where) {
  switch (failure.kind()) {
    case RpcErrorKind::Write: {
      VerifiedExportError e(Kind::ExportTrellaneIo, where);
      // `Write` is unwrapped, so an `ExportTrellaneIo` error has an `IoError` as its direct cause,
      // whether it was made here or by `io`.
      if (const IoError* io = failure.io_cause()) {
        e.set_cause(*io);
      } else {
        // Without an I/O cause, the failure's text is put into a new `IoError`, which keeps the
        // cause's type the same in both branches.
        e.set_cause(IoError(platform::error::IoKind::Other, failure.display()));
      }
      return e;
    }
    case RpcErrorKind::Open:
      return with_cause(VerifiedExportError(Kind::Request, where), std::move(failure));
    case RpcErrorKind::Send:
      return with_cause(VerifiedExportError(Kind::Send, where), std::move(failure));
    case RpcErrorKind::ItemRecv:
      return with_cause(VerifiedExportError(Kind::MpscRecv, where), std::move(failure));
    case RpcErrorKind::ReplyRecv:
      return with_cause(VerifiedExportError(Kind::OneshotRecv, where), std::move(failure));
  }
  // Reached only by a value outside the enumerators, since each of them returns above.
  return with_cause(VerifiedExportError(Kind::Send, where), std::move(failure));
}

VerifiedExportError VerifiedExportError::io(IoError source, Location where) {
  return with_cause(VerifiedExportError(Kind::ExportTrellaneIo, where), std::move(source));
}
VerifiedExportError VerifiedExportError::inner(trellane::TreeEncodeError source, Location where) {
  return with_cause(VerifiedExportError(Kind::ExportTrellaneInner, where), std::move(source));
}
VerifiedExportError VerifiedExportError::client(ProgressError source, Location where) {
  return with_cause(VerifiedExportError(Kind::ClientError, where), std::move(source));
}

std::string VerifiedExportError::debug() const {
  std::string text = platform::error::location_text(where());
  // The quotes belong to the cause's text, so a missing cause prints as a bare `None`. A `Send`
  // error whose cause displays as `closed`, with no location text, gives `Send { source: "closed",
  // meta: None }`.
  std::string source = cause() != nullptr ? "\"" + cause()->display() + "\"" : "None";
  return std::string(verified_export_error_kind_name(kind())) + " { source: " + source +
         ", meta: " + (text.empty() ? "None" : text) + " }";
}

const char* verified_export_error_kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Send:
      return "Send";
    case Kind::MpscRecv:
      return "MpscRecv";
    case Kind::OneshotRecv:
      return "OneshotRecv";
    case Kind::Request:
      return "Request";
    case Kind::ExportTrellaneIo:
      return "ExportTrellaneIo";
    case Kind::ExportTrellaneInner:
      return "ExportTrellaneInner";
    case Kind::ClientError:
      return "ClientError";
  }
  return "";
}

}  // namespace corvane_blobs::api

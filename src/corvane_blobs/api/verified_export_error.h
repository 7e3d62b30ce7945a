#pragma once
// `VerifiedExportError` (also the provider's `ExportTrellaneError`): the error of reading a verified
// export from the store, or of sending one blob's verified ranges to a peer. Each kind has its own
// text and keeps what caused it as its cause:
//   Send                 "send error"          the export request could not be delivered (RpcError)
//   MpscRecv             "mpsc recv error"     receiving the next item failed (RpcError)
//   OneshotRecv          "oneshot recv error"  the request's reply channel failed (RpcError)
//   Request              "request error"       opening the request failed (RpcError)
//   ExportTrellaneIo     "io error"            an I/O error (writing to the peer, or the request's write)
//   ExportTrellaneInner  "encode error"        the store's export sent `Failed` (TreeEncodeError)
//   ClientError          "client error"        the event consumer refused or failed (ProgressError)
// The place where it was made is recorded only with location capture on.

#include <string>

#include "corvane_blobs/api/progress_error.h"
#include "corvane_blobs/api/rpc_error.h"
#include "platform/error/error.h"
#include "platform/error/io_error.h"
#include "trellane/tree_error.h"

namespace corvane_blobs::api {

enum class VerifiedExportErrorKind { Send, MpscRecv, OneshotRecv, Request, ExportTrellaneIo, ExportTrellaneInner, ClientError };

class VerifiedExportError : public platform::error::KindedError<VerifiedExportErrorKind> {
 public:
  using Location = platform::error::Location;

  // A failure of the request channel, one kind per failure (`convert_api_error`).
  static VerifiedExportError from_rpc(RpcError failure, Location where = Location::current());
  static VerifiedExportError io(platform::error::IoError source, Location where = Location::current());
  static VerifiedExportError inner(trellane::TreeEncodeError source, Location where = Location::current());
  static VerifiedExportError client(ProgressError source, Location where = Location::current());

  // "Send { source: .., meta: None }" and so on.
  std::string debug() const;

 private:
  VerifiedExportError(VerifiedExportErrorKind kind, Location where);
};

using ExportTrellaneError = VerifiedExportError;

// Open -> Request, Send -> Send, ItemRecv -> MpscRecv, ReplyRecv -> OneshotRecv, Write ->
// ExportTrellaneIo with the write's I/O error as the cause; the others keep the failure as the cause.
inline VerifiedExportError convert_api_error(RpcError failure,
                                             platform::error::Location where = platform::error::Location::current()) {
  return VerifiedExportError::from_rpc(std::move(failure), where);
}
inline VerifiedExportError export_error_io(platform::error::IoError source,
                                           platform::error::Location where = platform::error::Location::current()) {
  return VerifiedExportError::io(std::move(source), where);
}
inline VerifiedExportError export_error_inner(trellane::TreeEncodeError source,
                                              platform::error::Location where = platform::error::Location::current()) {
  return VerifiedExportError::inner(std::move(source), where);
}

const char* verified_export_error_kind_name(VerifiedExportErrorKind kind) noexcept;

}  // namespace corvane_blobs::api
